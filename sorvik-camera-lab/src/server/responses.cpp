#include "server/responses.hpp"

#include "sorvik_common/json.hpp"

namespace sorvik::lab {

HttpResponse api_error(int status, std::string_view code, std::string_view message) {
  OrderedJson body = OrderedJson::object();
  body["code"] = std::string(code);
  body["error"] = std::string(message);
  body["ok"] = false;
  return json_response(status, body);
}

HttpResponse json_text_response(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(text);
  return r;
}

HttpResponse json_response(int status, const Json& body) {
  return json_text_response(status, dump_json(body));
}

HttpResponse json_response(int status, const OrderedJson& body) {
  return json_text_response(status, dump_json(body));
}

HttpResponse text_response(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

HttpResponse with_no_store(HttpResponse response) {
  response.headers.set("cache-control", "no-store");
  return response;
}

HttpResponse html_no_store_response(std::string page) {
  HttpResponse r;
  r.status = 200;
  r.body = std::move(page);
  r.headers.set("content-type", "text/html; charset=utf-8");
  r.headers.set("cache-control", "no-cache, no-store, must-revalidate");
  r.headers.set("pragma", "no-cache");
  return r;
}

}  // namespace sorvik::lab
