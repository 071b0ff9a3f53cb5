#pragma once

#include <curl/curl.h>

#include <string>

#include "agent/server/libcurl_plan.hpp"

namespace netcheck {

// Gives `easy` the plan's options that every request of a session shares:
// TLS verification always on, for the server and an HTTPS proxy; https
// only, for requests and redirects; redirects followed; HTTP/2 as planned;
// the roots of `caFile` alone when it is not empty, else the system's as
// planned. Moves `plan` to the program's own lookup when libcurl refuses
// CURLOPT_QUICK_EXIT. CURLE_OK, or the first option libcurl refused.
CURLcode applyPlan(CURL* easy, LibcurlPlan& plan, const std::string& caFile);

}  // namespace netcheck
