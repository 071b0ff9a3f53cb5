#pragma once

// What every console answer carries, written once: the security headers,
// and the one style sheet, inline and allowed by its hash alone.

#include <array>
#include <string_view>

namespace netcheck::collector {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// The console's style sheet, written inside <style> on every page. The
// Content-Security-Policy allows exactly these bytes by their SHA-256 hash:
// change one and kStyleHash must change with it (a unit test compares them).
inline constexpr std::string_view kConsoleStyle =
    "body{font-family:sans-serif;margin:1em 2em;color:#222}"
    "table{border-collapse:collapse}"
    "th,td{border:1px solid #bbb;padding:2px 6px;text-align:left;vertical-align:top;"
    "overflow-wrap:anywhere}"
    "tr.mismatch{background:#fde2e2}"
    "pre{white-space:pre-wrap;overflow-wrap:anywhere;background:#f4f4f4;padding:4px}"
    "nav form{display:inline}"
    ".error{color:#b00}";
inline constexpr std::string_view kStyleHash =
    "sha256-vlN6SBA0LK4YkAV7ITKyhK5S/WSP/z/N6xkUTnaNsrM=";

// Nothing loads but that style: no script, no image, no frame, no other
// origin; forms post only back here; no page may frame the console. The
// chart is inline SVG, which needs no source of its own.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'sha256-vlN6SBA0LK4YkAV7ITKyhK5S/WSP/z/N6xkUTnaNsrM='; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Every console answer's headers, pages and exports alike, the refusals too.
inline constexpr std::array<HeaderField, 5> kSecurityHeaders{{
    {"Content-Security-Policy", kContentSecurityPolicy},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
    {"X-Frame-Options", "DENY"},
}};

// The Content-Type of the pages and of the two exports, and the exports'
// Content-Disposition.
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";
inline constexpr std::string_view kCsvContentType = "text/csv; charset=utf-8";
inline constexpr std::string_view kJsonLinesContentType = "application/jsonl; charset=utf-8";
inline constexpr std::string_view kCsvDisposition = "attachment; filename=\"netcheck.csv\"";
inline constexpr std::string_view kJsonLinesDisposition = "attachment; filename=\"netcheck.jsonl\"";

}  // namespace netcheck::collector
