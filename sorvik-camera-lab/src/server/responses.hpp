#pragma once
// Shared response helpers: the common JSON error reply, JSON replies and the
// no-store wrappers.

#include <string>
#include <string_view>

#include "server/http_types.hpp"
#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

// {"code":…,"error":…,"ok":false} with the given status, content type JSON.
HttpResponse api_error(int status, std::string_view code, std::string_view message);

// A compact JSON reply (keys sorted for Json, declared order for OrderedJson).
HttpResponse json_response(int status, const Json& body);
HttpResponse json_response(int status, const OrderedJson& body);
// The same for a body already written as compact JSON text.
HttpResponse json_text_response(int status, std::string text);

// A plain-text reply, for the refusals that come before a handler runs.
HttpResponse text_response(int status, std::string body);

// Sets cache-control to "no-store", replacing any earlier value.
HttpResponse with_no_store(HttpResponse response);

// 200 with the page text and headers that forbid caching.
HttpResponse html_no_store_response(std::string page);

}  // namespace sorvik::lab
