#!/usr/bin/env bash
# Test certificates for the HTTPS stand-ins.
#   testbed/make_certs.sh OUTDIR NAME_OR_IP...
# Writes, with EC P-256 keys and no prompts:
#   OUTDIR/ca.pem, ca.key              a test root CA
#   OUTDIR/server.pem, server.key      a server certificate signed by ca.pem
#   OUTDIR/other-ca.pem                a second root that nobody trusts
#   OUTDIR/untrusted.pem, untrusted.key  a server certificate signed by other-ca.pem
# Both server certificates carry the given names (DNS) and addresses (IP) as
# subject alternative names.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 OUTDIR NAME_OR_IP..." >&2
  exit 2
fi
out=$1
shift
mkdir -p "$out"

san=""
for name in "$@"; do
  if [[ $name =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ || $name == *:* ]]; then
    entry="IP:$name"
  elif [[ $name =~ ^[A-Za-z0-9*]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]]; then
    entry="DNS:$name"
  else
    echo "$0: not a host name or address: $name" >&2
    exit 2
  fi
  san=${san:+$san,}$entry
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

newkey() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
  chmod 600 "$1"
}

# ca NAME SUBJECT: a self-signed root in $out/NAME.pem with key $out/NAME.key.
ca() {
  newkey "$out/$1.key"
  openssl req -x509 -new -key "$out/$1.key" -sha256 -days 30 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$out/$1.pem" 2>/dev/null
}

# leaf NAME CA: a server certificate in $out/NAME.pem signed by root CA.
leaf() {
  newkey "$out/$1.key"
  openssl req -new -key "$out/$1.key" -subj "/CN=$1" -out "$work/$1.csr" 2>/dev/null
  cat >"$work/$1.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT
  openssl x509 -req -in "$work/$1.csr" -CA "$out/$2.pem" -CAkey "$out/$2.key" \
    -CAcreateserial -CAserial "$work/$2.srl" -sha256 -days 30 \
    -extfile "$work/$1.ext" -out "$out/$1.pem" 2>/dev/null
}

ca ca "netcheck test CA"
ca other-ca "netcheck untrusted CA"
leaf server ca
leaf untrusted other-ca
# Nothing needs the second root's key once its leaf is signed.
rm -f "$out/other-ca.key"
