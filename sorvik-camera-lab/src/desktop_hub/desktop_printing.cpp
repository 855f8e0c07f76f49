// Printer listing and two-step sheet printing of the desktop hub, and their
// two routes.
#include <cstdio>

#include "desktop_hub/desktop_hub.hpp"
#include "desktop_hub/desktop_routes.hpp"
#include "desktop_hub/printable_sheets.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "server/app_state.hpp"
#include "server/escaping_failure.hpp"
#include "server/json_body.hpp"
#include "server/rate_limiter.hpp"
#include "server/responses.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;

namespace {

// The 429 text in api_desktop_print_sheet spells this number out, so the two must change together.
constexpr std::size_t kRealPrintsPerMinute = 4;
// The 60s here is fixed text, while the real lifetime is kPrintConfirmationTtlMs (60'000 ms); a
// change to one needs a change to the other.
constexpr const char* kDryRunMessage =
    "Dry-run validated printer name and PDF file. Pass confirmToken within 60s to submit to CUPS.";
constexpr const char* kSubmittedMessage = "Submitted PDF directly to CUPS print queue.";
constexpr const char* kFailedMessage = "CUPS print command returned an error.";

struct FoundPdf {
  fs::path path;
  std::string filename;  // "" when the name is not valid UTF-8
  std::uint64_t bytes = 0;
};

// File names on disk can hold any bytes, but a JSON reply needs valid UTF-8. Only the name shown
// is affected: printing uses the path itself.
std::string pdf_filename(const fs::path& path) {
  std::string name = path.filename().string();
  return is_valid_utf8(name) ? name : std::string();
}

// `ready` hands the result back so that the caller can count without reading the JSON again. A PDF
// that is found but whose size can't be read still counts as ready, with 0 bytes; one not found
// gives a null filename.
Json sheet_entry(const PrintableSheet& sheet, const fs::path& printing_root, bool& ready) {
  const auto found = resolve_sheet_pdf(printing_root, sheet.pdf_candidates);
  ready = found.has_value();
  return Json{{"language", sheet.language},
              {"pageTagId", sheet.page_tag_id},
              {"paperFormat", sheet.paper_format},
              {"pdfAvailable", ready},
              {"pdfBytes", found ? regular_file_size(*found).value_or(0) : 0},
              {"pdfFilename", found ? Json(pdf_filename(*found)) : Json(nullptr)},
              {"pdfReady", ready},
              {"sheetId", sheet.sheet_id},
              {"title", sheet.title}};
}

// `extra` carries any further fields of the reply; the three keys set here overwrite fields of the
// same name in it.
Json refusal(const char* code, std::string error, Json extra = Json::object()) {
  extra["code"] = code;
  extra["error"] = std::move(error);
  extra["ok"] = false;
  return extra;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The bytes come from an external command, so they are made valid UTF-8 before trimming and before
// they go into a reply.
std::string trimmed_output(const std::string& bytes) {
  return std::string(trim_unicode(make_valid_utf8(bytes)));
}

// A reply without a `code` gives 200, and so does a code not listed here: a new refusal needs its
// own line to get an error status.
int status_for_code(const Json& reply) {
  const auto it = reply.find("code");
  if (it == reply.end() || !it->is_string()) return 200;
  const std::string& code = it->get_ref<const std::string&>();
  if (code == "unknown_sheet_id" || code == "invalid_printer_name") return 400;
  if (code == "print_confirmation_required") return 403;
  if (code == "pdf_not_found") return 404;
  if (code == "pdf_metadata_error" || code == "cups_exec_failed") return 500;
  return 200;
}

struct PrintSheetRequest {
  std::string sheet_id;
  std::optional<std::string> printer;
  // Starts as true, so a real print has to be asked for with an explicit false.
  bool dry_run = true;
  std::optional<std::string> confirm_token;

  static constexpr const char* json_name = "DesktopPrintSheetRequest";
  static constexpr auto json_fields() {
    using R = PrintSheetRequest;
    return std::tuple{json_field("sheetId", &R::sheet_id), json_field("printer", &R::printer),
                      json_field_default("dryRun", &R::dry_run),
                      json_field("confirmToken", &R::confirm_token)};
  }
};

}  // namespace

void DesktopHub::set_cups_commands(CupsCommands commands) {
  std::lock_guard lock(mutex_);
  inner_.cups = std::move(commands);
}

// Returns a copy, so the commands can run for as long as they need without the lock, and a
// concurrent set_cups_commands doesn't affect a run under way.
CupsCommands DesktopHub::cups_commands() const {
  std::lock_guard lock(mutex_);
  return inner_.cups;
}

// Doesn't prune, so expired confirmations still count until the next print_sheet call that reaches
// its pruning step.
std::size_t DesktopHub::pending_print_confirmations() const {
  std::lock_guard lock(mutex_);
  return inner_.pending_prints.size();
}

// The end instant itself is already expired: a confirmation made at 1'000 ends at 61'000 and is
// dropped when `now` is 61'000.
void DesktopHub::prune_expired_prints_locked(std::uint64_t now) {
  std::erase_if(inner_.pending_prints,
                [now](const auto& entry) { return entry.second.expires_at_ms <= now; });
}

Json DesktopHub::list_printers_and_sheets() const {
  const CupsCommands cups = cups_commands();
  bool available = false;
  PrinterListing listing;
  // A listing that never ends counts as no print service, like one that
  // cannot start.
  if (auto run = run_lpstat(cups); run && !run->timed_out) {
    available = true;
    listing = parse_lpstat_output(run->stdout_text);
  }
  Json printers = Json::array();
  for (const PrinterEntry& p : listing.printers)
    printers.push_back(Json{
        {"isDefault", p.is_default}, {"name", p.name}, {"state", p.state}, {"status", p.state}});

  Json sheets = Json::array();
  std::size_t ready_count = 0;
  for (const PrintableSheet& sheet : printable_sheets()) {
    bool ready = false;
    sheets.push_back(sheet_entry(sheet, printing_root_, ready));
    ready_count += ready ? 1 : 0;
  }
  // `ok` stays true without a print service; `lpstatAvailable` is then false, the printer list
  // empty and the default printer null. The sheets are sent under two keys with the same content.
  return Json{{"defaultPrinter", optional_text(listing.default_printer)},
              {"lpstatAvailable", available},
              {"ok", true},
              {"printableSheets", sheets},
              {"printers", std::move(printers)},
              {"sheets", sheets},
              {"sheetsReady", ready_count},
              {"sheetsTotal", printable_sheets().size()}};
}

// Dry run and real print go through the same checks of printer, sheet and file first. A real print
// refused by one of them hasn't touched its token, which can still be used until it expires.
Json DesktopHub::print_sheet(std::string_view sheet_id, const std::optional<std::string>& printer,
                             bool dry_run, const std::optional<std::string>& confirm_token) {
  std::optional<std::string> printer_name;
  if (printer) {
    const std::string_view name = trim_unicode(*printer);
    // A blank name is treated like an absent one and means the default printer, so a dry run with
    // " " can be confirmed by a request with no printer.
    if (!name.empty()) {
      if (!is_valid_printer_name(name))
        return refusal("invalid_printer_name",
                       "Invalid printer name. Allowed characters: ASCII letters, digits, '_', '.', "
                       "and '-'.");
      printer_name = std::string(name);
    }
  }
  const PrintableSheet* sheet = find_printable_sheet(sheet_id);
  if (sheet == nullptr)
    return refusal("unknown_sheet_id",
                   "Unknown sheetId '" + std::string(trim_unicode(sheet_id)) + "'.");
  const auto path = resolve_sheet_pdf(printing_root_, sheet->pdf_candidates);
  if (!path)
    return refusal("pdf_not_found", "Resolved PDF file for this sheet was not found on disk.",
                   Json{{"pageTagId", sheet->page_tag_id}, {"sheetId", sheet->sheet_id}});
  const auto bytes = regular_file_size(*path);
  if (!bytes)
    return refusal("pdf_metadata_error", "Failed to read PDF file metadata.",
                   Json{{"sheetId", sheet->sheet_id}});
  const std::string filename = pdf_filename(*path);
  const std::uint64_t now = unix_ms_or_zero(*clock_);

  Json reply{{"pageTagId", sheet->page_tag_id}, {"pdfBytes", *bytes},
             {"pdfFilename", filename},         {"printer", optional_text(printer_name)},
             {"sheetId", sheet->sheet_id},      {"title", sheet->title}};
  if (dry_run) {
    auto random = runtime_paths::random_hex(16);
    const std::string token = random ? *random : "print_" + std::to_string(now);
    {
      std::lock_guard lock(mutex_);
      prune_expired_prints_locked(now);
      auto& pending = inner_.pending_prints;
      // Expired entries are already gone, so at the limit a live one has to go: the 17th dry run
      // drops the confirmation closest to its end, and that token is refused from then on.
      if (pending.size() >= kMaxPendingPrintConfirmations) {
        auto soonest = pending.begin();
        for (auto it = pending.begin(); it != pending.end(); ++it)
          if (it->second.expires_at_ms < soonest->second.expires_at_ms) soonest = it;
        pending.erase(soonest);
      }
      pending.insert_or_assign(token, PendingPrintConfirmation{sheet->sheet_id, printer_name,
                                                               now + kPrintConfirmationTtlMs});
    }
    reply["confirmExpiresInSec"] = kPrintConfirmationTtlMs / 1000;
    reply["confirmToken"] = token;
    reply["dryRun"] = true;
    reply["message"] = kDryRunMessage;
    reply["ok"] = true;
    reply["printed"] = false;
    return reply;
  }

  const std::string_view token = confirm_token ? trim_unicode(*confirm_token) : "";
  {
    std::lock_guard lock(mutex_);
    prune_expired_prints_locked(now);
    auto& pending = inner_.pending_prints;
    // The token alone isn't enough: sheet and trimmed printer must equal those of the dry run. A
    // token given out for printer "A" is refused for printer "B", but stays stored and still works
    // for "A".
    auto match = pending.end();
    // Every entry is compared over its whole length, so the time taken
    // says nothing about how much of a token was right.
    for (auto it = pending.begin(); it != pending.end(); ++it)
      if (constant_time_equal(it->first, token) && it->second.sheet_id == sheet->sheet_id &&
          it->second.printer == printer_name)
        match = it;
    if (match == pending.end())
      return refusal("print_confirmation_required",
                     "Explicit user print confirmation token is required (run dryRun preview "
                     "first and confirm).",
                     Json{{"dryRun", false}, {"printed", false}, {"sheetId", sheet->sheet_id}});
    // Spent in the same hold of the lock that found it, so of two simultaneous requests with one
    // token only one prints. This happens before lp runs, so a failed print also needs a new dry
    // run.
    pending.erase(match);
  }

  std::vector<std::string> args;
  // Without "-d", lp picks the default printer.
  if (printer_name) args.insert(args.end(), {"-d", *printer_name});
  args.insert(args.end(), {"-o", "Duplex=None", "-o", "ColorModel=RGB"});
  // For other formats no page size is passed, which leaves it to the print queue's own settings.
  if (sheet->paper_format == "A4") args.insert(args.end(), {"-o", "PageSize=A4"});
  // Absolute, so a path can never be read as an option.
  std::error_code ec;
  // The error_code form doesn't throw on a file system error; the path is then passed as it was
  // resolved.
  const fs::path absolute = fs::absolute(*path, ec);
  args.push_back((ec ? *path : absolute).string());

  const CupsCommands cups = cups_commands();
  auto run = run_lp(cups, std::move(args));
  reply["dryRun"] = false;
  // No result means that lp could not be run at all. An lp that ran and failed goes on below and
  // gives a reply without a `code`, hence status 200 with `ok` false.
  if (!run) {
    reply.erase("title");
    reply["printed"] = false;
    return refusal("cups_exec_failed", "Failed to invoke local CUPS print spooler.",
                   std::move(reply));
  }
  const bool ok = run->succeeded();
  std::string output = trimmed_output(run->stdout_text);
  // lp normally reports the job on stdout and its errors on stderr, so stderr is used only when
  // stdout is blank.
  if (output.empty()) output = trimmed_output(run->stderr_text);
  if (run->timed_out) {
    // Whole seconds, with the rest cut off: 2'500 ms would read "2 s".
    const std::string limit = std::to_string(cups.lp_timeout.count() / 1000);
    output = "lp did not finish within " + limit + " s and was stopped." +
             (output.empty() ? "" : " " + output);
  }
  reply["jobOutput"] = std::move(output);
  reply["message"] = ok ? kSubmittedMessage : kFailedMessage;
  reply["ok"] = ok;
  // True means that lp accepted the job into the queue, not that the paper has come out.
  reply["printed"] = ok;
  return reply;
}

HttpResponse api_desktop_printers(AppState& state, const HttpRequest&) {
  auto listing = catch_escaping_failure("unknown failure",
                                        [&] { return state.desktop->list_printers_and_sheets(); });
  // Sent with status 200, so a client has to look at `ok` to notice the failure.
  if (!listing)
    return json_response(
        200, Json{{"error", "Printer discovery task failed: " + listing.error()}, {"ok", false}});
  return json_response(200, *listing);
}

HttpResponse api_desktop_print_sheet(AppState& state, const HttpRequest& request) {
  auto body = decode_json_body<PrintSheetRequest>(request);
  // The error is already a complete response and is passed on unchanged.
  if (!body) return std::move(body.error());
  // Real prints are counted before any check, so refused ones count too.
  if (!body->dry_run && !state.rate_limiter->check(kPrinterBucket, kRealPrintsPerMinute))
    return api_error(429, "rate_limited", "Print rate limit exceeded (max 4 real jobs/minute).");
  // An exception from the print becomes an error value here. Its text goes only to stderr, while
  // the client gets a general message.
  auto reply = catch_escaping_failure("unknown failure", [&] {
    return state.desktop->print_sheet(body->sheet_id, body->printer, body->dry_run,
                                      body->confirm_token);
  });
  if (!reply) {
    std::fprintf(stderr, "Printer task error: %s\n", reply.error().c_str());
    return api_error(500, "print_task_failed", "Local print service failed unexpectedly.");
  }
  return json_response(status_for_code(*reply), *reply);
}

}  // namespace sorvik::lab
