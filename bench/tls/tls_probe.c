/* Times what the TLS library costs netcheck in one run, for comparing the
 * libraries libcurl can be built with (bench/tls/compare.py).
 *
 *   tls_probe            set up libcurl and exit (start-up cost)
 *   tls_probe URL CA N   N fresh connections to URL trusting the PEM roots in
 *                        CA; prints, in microseconds, the median time of the
 *                        TLS set-up (CA load and handshake) and of the
 *                        whole request.
 */
#include <curl/curl.h>

#include <stdio.h>
#include <stdlib.h>

static size_t discard(char *data, size_t size, size_t count, void *userdata) {
  (void)data;
  (void)userdata;
  return size * count;
}

static int compare(const void *a, const void *b) {
  curl_off_t x = *(const curl_off_t *)a, y = *(const curl_off_t *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  if (argc < 4) {
    printf("%s\n", curl_version());
    curl_global_cleanup();
    return 0;
  }
  int runs = atoi(argv[3]);
  if (runs < 1 || runs > 1000) return 2;
  curl_off_t *tls = calloc((size_t)runs, sizeof *tls);
  curl_off_t *total = calloc((size_t)runs, sizeof *total);
  if (!tls || !total) return 1;
  for (int i = 0; i < runs; i++) {
    CURL *easy = curl_easy_init();
    if (!easy) return 1;
    curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
    curl_easy_setopt(easy, CURLOPT_CAINFO, argv[2]);
    curl_easy_setopt(easy, CURLOPT_CAPATH, (char *)NULL);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 5000L);
    CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK) {
      fprintf(stderr, "tls_probe: %s\n", curl_easy_strerror(code));
      return 1;
    }
    curl_off_t connect = 0, app = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &app);
    curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total[i]);
    tls[i] = app - connect;
    curl_easy_cleanup(easy);
  }
  qsort(tls, (size_t)runs, sizeof *tls, compare);
  qsort(total, (size_t)runs, sizeof *total, compare);
  printf("%ld %ld\n", (long)tls[runs / 2], (long)total[runs / 2]);
  free(tls);
  free(total);
  curl_global_cleanup();
  return 0;
}
