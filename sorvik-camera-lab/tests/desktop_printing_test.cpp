// Printer listing and two-step sheet printing: the lpstat reading, the sheet
// catalogue and lookup, the PDF search, the confirmation tokens, the lp
// arguments and the route replies, against fake print commands that record
// what they were given, and once against the real CUPS client.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "computer_study/sheet_map_catalog.hpp"
#include "desktop_hub/desktop_hub.hpp"
#include "desktop_hub/desktop_routes.hpp"
#include "desktop_hub/printable_sheets.hpp"
#include "env_guard.hpp"
#include "sorvik_test_support/reserved_port.hpp"
#include "support/app_state_fixture.hpp"
#include "support/engine_process.hpp"

namespace sorvik::lab {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads a whole file unchanged; binary mode keeps every byte as written. A missing file gives an
// empty string, so a check that some text is absent would also pass when the command never ran.
// Pair such a check with one that finds text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives back one recorded argument per entry, because the fake commands print each argument on a
// line of its own. A missing file gives an empty vector, so comparing with a non-empty list also
// proves that the command ran.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PrintableSheets, LpstatOutputTable) {
  // The expected printers are compared by position, so each row also fixes the order: printers
  // come back as lpstat listed them, not sorted and not with the default first.
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::tuple<std::string, std::string, bool>> printers;  // name, state, default
    std::optional<std::string> default_printer;
  };
  // 129 bytes of an otherwise allowed letter, so length alone is the reason for refusal. The row
  // using it expects no default at all, while the valid printer beside it is still listed.
  const std::string long_name(129, 'a');
  // In the first filled row Office is read before the default line, yet must end up as the
  // default, so the mark depends on the whole output and not on the lines seen so far. The same
  // row ends a line with a carriage return, which must not leak into a result. A printer line with
  // neither idle, printing nor disabled in it, such as "printer D4", gives the state "ready".
  const Case cases[] = {
      {"nothing configured", "", {}, std::nullopt},
      {"default line after the printers",
       "printer Office is idle.  enabled since Mon\r\nprinter Lab_2 now printing Lab_2-7.\n"
       "system default destination: Office\n",
       {{"Office", "idle", true}, {"Lab_2", "printing", false}},
       "Office"},
      {"default line first, the four states",
       "system default destination: B.2\nprinter A-1 disabled since Tue\nprinter B.2 is idle.\n"
       "printer C3 accepting requests\nprinter D4\n  printer E5 now printing  \n",
       {{"A-1", "disabled", false},
        {"B.2", "idle", true},
        {"C3", "ready", false},
        {"D4", "ready", false},
        {"E5", "printing", false}},
       "B.2"},
      {"bad names dropped, a 129-byte default ignored",
       "printer a/b is idle.\nprinter caf\xc3\xa9 is idle.\nprinter ok is idle.\n"
       "system default destination: " +
           long_name + "\n",
       {{"ok", "idle", false}},
       std::nullopt},
      {"a later valid default wins, an invalid one is ignored",
       "system default destination: first\nsystem default destination: second\n"
       "system default destination: bad/name\nprinter second is idle.\n",
       {{"second", "idle", true}},
       "second"},
      {"other lines and a bare prefix ignored",
       "no system default destination\nsystem default destination:\nprinter\nprinters x\n",
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrinterListing listing = parse_lpstat_output(c.output);
    EXPECT_EQ(listing.default_printer, c.default_printer);
    // This has to stop the test, because the loop below indexes the listing by the expected count
    // and would run past its end if printers were missing.
    ASSERT_EQ(listing.printers.size(), c.printers.size());
    for (std::size_t i = 0; i < c.printers.size(); ++i) {
      EXPECT_EQ(listing.printers[i].name, std::get<0>(c.printers[i]));
      EXPECT_EQ(listing.printers[i].state, std::get<1>(c.printers[i]));
      EXPECT_EQ(listing.printers[i].is_default, std::get<2>(c.printers[i]));
    }
  }
}

// Ties two independent sources together: the built-in catalogue of printable sheets and the sheet
// map files. The tag number is the shared key, and the id and language must agree on both sides,
// so a change to one needs the same change to the other.
TEST(PrintableSheets, CatalogueMatchesTheSheetMaps) {
  testing::TempDir dir{"sorvik-sheets"};
  testing::install_sheet_maps(dir.path());
  auto maps = load_canonical_sheet_maps(dir.path());
  ASSERT_TRUE(maps) << maps.error().chain();
  const auto sheets = printable_sheets();
  ASSERT_EQ(sheets.size(), 22u);
  // The tags in catalogue order, which is ascending with gaps. The order matters beyond this test:
  // tag 18 stands at index 3, and the printers reply test reads its entry by that index.
  const std::vector<std::uint16_t> tags{4,  16, 17, 18, 19, 20, 21, 22, 23, 29, 30,
                                        31, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43};
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const PrintableSheet& s = sheets[i];
    SCOPED_TRACE(s.sheet_id);
    EXPECT_EQ(s.page_tag_id, tags[i]);
    const Json& map = maps->at(std::to_string(s.page_tag_id));
    EXPECT_EQ(s.sheet_id, map["sheet_id"]);
    EXPECT_EQ(s.language, map["language"]);
    // Room enough for any 16-bit tag: "(Page #65535)" is 13 characters plus the terminator. The
    // tag is padded to two digits, so tag 4 must end its title with "(Page #04)".
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "(Page #%02u)", static_cast<unsigned>(s.page_tag_id));
    EXPECT_TRUE(s.title.ends_with(suffix)) << s.title;
    // The first three rows, tags 4, 16 and 17, are the A5 sheets and carry a third PDF name. Other
    // tests lean on this: the search order test needs three names from sheet 4, and the lp
    // argument test takes 16 as its A5 sheet.
    const bool a5 = i < 3;
    EXPECT_EQ(s.paper_format, a5 ? "A5" : "A4");
    EXPECT_EQ(s.pdf_candidates.size(), a5 ? 3u : 2u);
    // Tags from 40 on prefer the numbered export.
    EXPECT_EQ(s.pdf_candidates.front().starts_with("Page_"), s.page_tag_id >= 40);
  }
}

TEST(PrintableSheets, SheetLookupTable) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> tag;
  };
  // A sheet id matches in any letter case and with blanks around it, but the "page-" and "page_"
  // prefixes must be lower case. At most one prefix is taken off, then a plus sign may stand
  // before the digits, so "#+18" is found and "##18" is not. 65554 is 65536 + 18 and would turn
  // into 18 if it were cut to 16 bits; it must be refused instead. "5" is a proper number that no
  // sheet has.
  const Case cases[] = {{"EN_JOBS_PEOPLE", 18},
                        {"  en_jobs_people ", 18},
                        {"18", 18},
                        {"#18", 18},
                        {"page-018", 18},
                        {"page_18", 18},
                        {"+18", 18},
                        {"#+18", 18},
                        {"4", 4},
                        {"page18", std::nullopt},
                        {"Page-18", std::nullopt},
                        {"-18", std::nullopt},
                        {"+", std::nullopt},
                        {"#", std::nullopt},
                        {"", std::nullopt},
                        {"  ", std::nullopt},
                        {"# 18", std::nullopt},
                        {"18a", std::nullopt},
                        {"65554", std::nullopt},
                        {"5", std::nullopt},
                        {"##18", std::nullopt},
                        {"page-#18", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const PrintableSheet* sheet = find_printable_sheet(c.text);
    // Compares found with expected-to-be-found and stops on a difference, so the tag below is only
    // read when the row has one.
    ASSERT_EQ(sheet != nullptr, c.tag.has_value());
    if (sheet) {
      EXPECT_EQ(sheet->page_tag_id, *c.tag);
    }
  }
}

// One print root and HOME with fake lpstat and lp that record their
// arguments and environment, answering from files the test writes.
class DesktopPrinting : public ::testing::Test {
 protected:
  // Runs after the members are built, so the hub already exists when HOME is changed here. That
  // works because HOME is looked up when a command runs or a PDF is searched, not when the hub is
  // created.
  void SetUp() override {
    env_.set("HOME", home().string());
    // A server set in the shell that runs the tests would otherwise be handed to the commands, and
    // the printers test checks that none is passed by default.
    env_.unset("CUPS_SERVER");
    fs::create_directories(home());
    // While no lpstat.out exists, cat fails and the script ends with a non-zero status and no
    // output. The hub must still report lpstat as available then, so the exit status alone does
    // not mean there is no print service.
    write_script("lpstat", "cat '" + path("lpstat.out").string() + "' 2>/dev/null\n");
    // The order of the redirections matters: cat's output goes to standard error first, and only
    // then are its own complaints about a missing file dropped. The script sleeps only when
    // lp.sleep exists, and exec replaces the shell, so stopping the process leaves no sleeping
    // child behind. Without an lp.code file it exits with 0.
    write_script("lp", "cat '" + path("lp.stdout").string() + "' 2>/dev/null\ncat '" +
                           path("lp.stderr").string() + "' >&2 2>/dev/null\n[ -f '" +
                           path("lp.sleep").string() + "' ] && exec sleep 5\nexit $(cat '" +
                           path("lp.code").string() + "' 2>/dev/null || echo 0)\n");
    CupsCommands commands;
    commands.lpstat = path("lpstat");
    commands.lp = path("lp");
    hub_->set_cups_commands(commands);
    state_->desktop = hub_;
  }

  fs::path path(const char* name) const { return dir_.path() / "cups" / name; }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path output_dir() const { return dir_.path() / "engine" / "output"; }
  fs::path desktop(const char* folder) const { return home() / "Desktop" / folder; }

  // The script records its arguments and environment before running the body, so both are there
  // even if the body is killed. Each run overwrites the last, so a test must read the records
  // before it triggers the same command again.
  void write_script(const char* name, const std::string& body) {
    const fs::path p = path(name);
    testing::write_test_file(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + p.string() +
                                    ".args'\nenv > '" + p.string() + ".env'\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }

  // Writes a file of exactly the given size that begins with the PDF signature. The size must be
  // at least 4, because the signature is subtracted from it without a sign.
  void put_pdf(const fs::path& p, std::size_t bytes = 100) {
    testing::write_test_file(p, "%PDF" + std::string(bytes - 4, 'x'));
  }

  // Calls the route function directly with a loopback peer, so the tests cover body parsing, the
  // rate limit and the status codes without a running server.
  HttpResponse print(const Json& body) {
    HttpRequest r;
    r.method = "POST";
    r.path = "/api/sorvik/desktop/print-sheet";
    r.headers.set("Content-Type", "application/json");
    r.body = dump_json(body);
    r.peer = PeerAddress{"127.0.0.1", 1};
    return api_desktop_print_sheet(*state_, r);
  }
  static Json body_of(const HttpResponse& r) { return parse_json_strict(r.body).value_or(Json()); }

  // A dry run's token; fails the test when the dry run does not succeed.
  std::string dry_run(const std::string& sheet, std::optional<std::string> printer = {}) {
    // The printer key is left out entirely when none is given, which differs from sending null or
    // an empty string.
    Json body{{"sheetId", sheet}, {"dryRun", true}};
    if (printer) body["printer"] = *printer;
    const HttpResponse r = print(body);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r).value("confirmToken", "");
  }
  // Goes straight to the hub and so past the route and its limiter. A refused dry run gives an
  // empty string here without failing the test, and the print that follows would then be refused.
  std::string dry_run_token() {
    return hub_->print_sheet("18", {}, true, {}).value("confirmToken", "");
  }
  // Each real print gets a fresh limiter unless a test counts them.
  HttpResponse real_print(const std::string& sheet, const std::string& token,
                          std::optional<std::string> printer = {}) {
    // Real prints are limited to four a minute and refused ones count too. The token test alone
    // makes more than four, so without a new limiter its later checks would see 429 instead of the
    // reply under test.
    if (fresh_limiter_) state_->rate_limiter = std::make_shared<SlidingWindowRateLimiter>();
    Json body{{"sheetId", sheet}, {"dryRun", false}, {"confirmToken", token}};
    if (printer) body["printer"] = *printer;
    return print(body);
  }

  Json printers() {
    HttpRequest r;
    r.method = "GET";
    return body_of(api_desktop_printers(*state_, r));
  }

  // The declaration order matters: members are built from top to bottom, the state and the hub
  // take paths from this directory, and the hub takes the clock. Destruction runs the other way,
  // so the directory outlives them all.
  testing::TempDir dir_{"sorvik-print"};
  testing::EnvGuard env_;
  bool fresh_limiter_ = true;
  // Time stands still until a test advances it, so token expiry can be checked to the millisecond
  // without waiting. The hub shares this same clock.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AppState> state_ = testing::make_test_app_state(dir_.path());
  std::shared_ptr<DesktopHub> hub_ = std::make_shared<DesktopHub>(
      dir_.path() / "engine", dir_.path() / "data", 8788, 8789, false, clock_);
};

TEST_F(DesktopPrinting, PdfSearchOrder) {
  const auto& row = *find_printable_sheet("4");  // three candidates
  const auto& c = row.pdf_candidates;
  // A later candidate in an earlier folder beats an earlier one further on.
  put_pdf(desktop("PRYX-KAVRANO-STARTER-PACK") / c[0]);
  // The folders are the outer loop of the search and the names the inner one: the third name in
  // the feature pack is found before the starter pack, which holds the first name, is looked at.
  put_pdf(desktop("PRYX-KAVRANO-FEATURE-PACK") / c[2]);
  EXPECT_EQ(resolve_sheet_pdf(dir_.path() / "engine", c),
            desktop("PRYX-KAVRANO-FEATURE-PACK") / c[2]);
  // Within a folder the earlier candidate wins; "output" comes first.
  put_pdf(output_dir() / c[2]);
  put_pdf(output_dir() / c[1]);
  EXPECT_EQ(resolve_sheet_pdf(dir_.path() / "engine", c), output_dir() / c[1]);
  // A folder under a candidate's name is no match; a link to a file is.
  fs::create_directories(output_dir() / c[0]);
  EXPECT_EQ(resolve_sheet_pdf(dir_.path() / "engine", c), output_dir() / c[1]);
  fs::remove_all(output_dir());
  fs::create_directories(output_dir());
  // The result must be the path of the link itself, not the file in the starter pack that it
  // points to.
  fs::create_symlink(desktop("PRYX-KAVRANO-STARTER-PACK") / c[0], output_dir() / c[1]);
  EXPECT_EQ(resolve_sheet_pdf(dir_.path() / "engine", c), output_dir() / c[1]);
  // Without HOME only "output" is searched.
  fs::remove(output_dir() / c[1]);
  // The PDFs in the Desktop folders are still there, so an empty result shows that those folders
  // were not searched at all.
  env_.unset("HOME");
  EXPECT_EQ(resolve_sheet_pdf(dir_.path() / "engine", c), std::nullopt);
  env_.set("HOME", home().string());
  // The last Desktop folder is searched too.
  const auto& later = *find_printable_sheet("43");
  // Uses the second and last name of this sheet, so both the folder list and the name list have to
  // be walked to their ends.
  put_pdf(desktop("Kavrano-Leafmark-Tablet-PDFs") / later.pdf_candidates[1]);
  EXPECT_EQ(resolve_sheet_pdf(dir_.path() / "engine", later.pdf_candidates),
            desktop("Kavrano-Leafmark-Tablet-PDFs") / later.pdf_candidates[1]);
}

// Follows the reply from no printers and no PDFs, through one of each, to a print service that
// cannot be asked. The sheet list must stay complete in every stage, since it does not depend on
// lpstat.
TEST_F(DesktopPrinting, PrintersReply) {
  Json reply = printers();
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["lpstatAvailable"], true);
  EXPECT_EQ(reply["printers"], Json::array());
  EXPECT_TRUE(reply["defaultPrinter"].is_null());
  EXPECT_EQ(reply["sheetsTotal"], 22);
  EXPECT_EQ(reply["sheetsReady"], 0);
  ASSERT_EQ(reply["sheets"].size(), 22u);
  EXPECT_EQ(reply["sheets"], reply["printableSheets"]);
  for (const Json& s : reply["sheets"]) {
    EXPECT_TRUE(s["pdfFilename"].is_null());
    EXPECT_EQ(s["pdfBytes"], 0);
    EXPECT_EQ(s["pdfReady"], false);
  }
  // The command got its two switches and only the fixed environment.
  EXPECT_EQ(read_lines(path("lpstat.args")), (std::vector<std::string>{"-p", "-d"}));
  const std::string env = read_text(path("lpstat.env"));
  EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos);
  EXPECT_NE(env.find("LC_ALL=C\n"), std::string::npos);
  EXPECT_NE(env.find("HOME=" + home().string() + "\n"), std::string::npos);
  EXPECT_EQ(env.find("CUPS_SERVER"), std::string::npos);
  // Set only now, after the first run was checked, so the next call shows that the variable is
  // read anew for each command and passed on when present.
  env_.set("CUPS_SERVER", "127.0.0.1:1");

  testing::write_test_file(path("lpstat.out"),
                           "printer Desk is idle.\nsystem default destination: Desk\n");
  const auto& row = *find_printable_sheet("18");
  // Only the second name exists, so the entry must show the name of the file that was found and
  // its real size, not the preferred name.
  put_pdf(output_dir() / row.pdf_candidates[1], 2048);
  reply = printers();
  EXPECT_NE(read_text(path("lpstat.env")).find("CUPS_SERVER=127.0.0.1:1\n"), std::string::npos);
  EXPECT_EQ(reply["defaultPrinter"], "Desk");
  EXPECT_EQ(reply["printers"],
            Json::parse(R"([{"isDefault":true,"name":"Desk","state":"idle","status":"idle"}])"));
  EXPECT_EQ(reply["sheetsReady"], 1);
  const Json& entry = reply["sheets"][3];
  EXPECT_EQ(entry["sheetId"], row.sheet_id);
  EXPECT_EQ(entry["pdfFilename"], row.pdf_candidates[1]);
  EXPECT_EQ(entry["pdfBytes"], 2048);
  EXPECT_EQ(entry["pdfAvailable"], true);
  EXPECT_EQ(entry["paperFormat"], "A4");
  EXPECT_EQ(entry["pageTagId"], 18);

  // No lpstat, or one that never ends, is no print service.
  write_script("lpstat-stall", "exec sleep 5\n");
  // The first pass has no program to start; the second starts one that sleeps 5 s against a limit
  // of 200 ms. Both must give the same reply, and the one PDF on disk is still counted as ready.
  for (bool stall : {false, true}) {
    CupsCommands commands;
    commands.lpstat = stall ? path("lpstat-stall") : dir_.path() / "missing-lpstat";
    commands.lpstat_timeout = 200ms;
    hub_->set_cups_commands(commands);
    reply = printers();
    EXPECT_EQ(reply["lpstatAvailable"], false);
    EXPECT_EQ(reply["printers"], Json::array());
    EXPECT_EQ(reply["sheetsReady"], 1);
  }
}

TEST_F(DesktopPrinting, DryRunThenRealPrintWithLpArguments) {
  const auto& a4 = *find_printable_sheet("18");
  const auto& a5 = *find_printable_sheet("16");
  put_pdf(output_dir() / a4.pdf_candidates[0], 321);
  put_pdf(output_dir() / a5.pdf_candidates[0]);
  testing::write_test_file(path("lp.stdout"), "request id is Desk-7 (1 file(s))\n");

  // A body without dryRun is a dry run; the printer comes back trimmed.
  HttpResponse r = print(Json{{"sheetId", "#18"}, {"printer", "  Desk "}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json dry = body_of(r);
  EXPECT_EQ(dry["ok"], true);
  EXPECT_EQ(dry["dryRun"], true);
  EXPECT_EQ(dry["printed"], false);
  EXPECT_EQ(dry["printer"], "Desk");
  EXPECT_EQ(dry["sheetId"], a4.sheet_id);
  EXPECT_EQ(dry["title"], a4.title);
  EXPECT_EQ(dry["pdfBytes"], 321);
  EXPECT_EQ(dry["pdfFilename"], a4.pdf_candidates[0]);
  EXPECT_EQ(dry["confirmExpiresInSec"], 60);
  EXPECT_EQ(dry["message"],
            "Dry-run validated printer name and PDF file. Pass confirmToken within 60s to submit "
            "to CUPS.");
  const std::string token = dry["confirmToken"];
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The real print names the sheet another way and the printer with blanks.
  r = real_print("EN_JOBS_PEOPLE", " " + token + " ", "Desk\t");
  ASSERT_EQ(r.status, 200) << r.body;
  Json done = body_of(r);
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["printed"], true);
  EXPECT_EQ(done["dryRun"], false);
  EXPECT_EQ(done["jobOutput"], "request id is Desk-7 (1 file(s))");
  EXPECT_EQ(done["message"], "Submitted PDF directly to CUPS print queue.");
  EXPECT_FALSE(done.contains("code"));
  // The PDF is passed as an absolute path, which does not depend on the directory lp is started
  // in. It also comes last, after all options.
  const std::string pdf = fs::absolute(output_dir() / a4.pdf_candidates[0]).string();
  EXPECT_EQ(read_lines(path("lp.args")),
            (std::vector<std::string>{"-d", "Desk", "-o", "Duplex=None", "-o", "ColorModel=RGB",
                                      "-o", "PageSize=A4", pdf}));
  EXPECT_NE(read_text(path("lp.env")).find("LC_ALL=C\n"), std::string::npos);

  // A5 rows get no page size; no printer means no -d.
  r = real_print("16", dry_run("page-016"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_lines(path("lp.args")),
            (std::vector<std::string>{"-o", "Duplex=None", "-o", "ColorModel=RGB",
                                      fs::absolute(output_dir() / a5.pdf_candidates[0]).string()}));
}

TEST_F(DesktopPrinting, ConfirmationTokenRules) {
  const auto& row = *find_printable_sheet("18");
  put_pdf(output_dir() / row.pdf_candidates[0]);
  // Checks that a refusal names sheet 18 in its reply, which is why the attempt with sheet 19
  // below checks the status alone.
  auto expect_refused = [&](const HttpResponse& r) {
    EXPECT_EQ(r.status, 403) << r.body;
    Json b = body_of(r);
    EXPECT_EQ(b["code"], "print_confirmation_required");
    EXPECT_EQ(b["sheetId"], row.sheet_id);
    EXPECT_EQ(b["printed"], false);
  };
  // Another printer, no printer, another sheet: refused and the token kept.
  std::string token = dry_run("18", "Desk");
  expect_refused(real_print("18", token, "Other"));
  expect_refused(real_print("18", token));
  // Sheet 19 needs a PDF of its own here. Without one the reply would be 404, and the test would
  // not show that the token is bound to its sheet.
  put_pdf(output_dir() / find_printable_sheet("19")->pdf_candidates[0]);
  EXPECT_EQ(real_print("19", token, "Desk").status, 403);
  expect_refused(real_print("18", token.substr(0, 31), "Desk"));
  // Four wrong attempts have left the token in place, so a slip by the user does not force a new
  // dry run. The next line spends it.
  EXPECT_EQ(hub_->pending_print_confirmations(), 1u);
  EXPECT_EQ(real_print("18", token, "Desk").status, 200);
  // A token serves one print.
  expect_refused(real_print("18", token, "Desk"));
  EXPECT_EQ(hub_->pending_print_confirmations(), 0u);

  // Valid until just before 60 s.
  token = dry_run("18");
  // With the first token made at 0 ms, the second is made at 59,999 ms. One more millisecond
  // brings the clock to 60,000: the first has reached its 60 s and is refused, while the second
  // has 59,999 ms left. The count of one shows that the expired token is dropped and not kept.
  clock_->advance(59'999ms);
  const std::string second = dry_run("18");
  clock_->advance(1ms);
  expect_refused(real_print("18", token));
  EXPECT_EQ(hub_->pending_print_confirmations(), 1u);
  EXPECT_EQ(real_print("18", second).status, 200);
}

TEST_F(DesktopPrinting, SeventeenthDryRunEvictsTheSoonest) {
  put_pdf(output_dir() / find_printable_sheet("18")->pdf_candidates[0]);
  std::vector<std::string> tokens;
  // The tokens are made 10 ms apart, so token 0 expires at 60,000 ms and token 16 at 60,160. After
  // the loop the clock is at 170 ms, so none has expired and the loss of token 0 can only come
  // from the limit of 16.
  for (int i = 0; i < 17; ++i) {
    tokens.push_back(dry_run("18"));
    clock_->advance(10ms);
  }
  EXPECT_EQ(hub_->pending_print_confirmations(), 16u);
  EXPECT_EQ(real_print("18", tokens[0]).status, 403);
  EXPECT_EQ(real_print("18", tokens[1]).status, 200);
  EXPECT_EQ(real_print("18", tokens[16]).status, 200);
}

TEST_F(DesktopPrinting, RefusalsInStepOrder) {
  // A null error means that the row checks only the status and the code.
  struct Case {
    Json body;
    int status;
    const char* code;
    const char* error;
  };
  const auto& row = *find_printable_sheet("18");
  // The rows prove the order of the checks by breaking more than one rule at a time: a bad printer
  // is reported before an unknown sheet, and an unknown sheet before a missing PDF. A printer of
  // blanks only counts as no printer, so the third row gets as far as the sheet, whose name is
  // quoted back trimmed.
  const Case cases[] = {
      {{{"sheetId", "nope"}, {"printer", "a/b"}},
       400,
       "invalid_printer_name",
       "Invalid printer name. Allowed characters: ASCII letters, digits, '_', '.', and '-'."},
      {{{"sheetId", "nope"}, {"printer", std::string(129, 'p')}},
       400,
       "invalid_printer_name",
       nullptr},
      {{{"sheetId", " page18 "}, {"printer", "   "}},
       400,
       "unknown_sheet_id",
       "Unknown sheetId 'page18'."},
      {{{"sheetId", "18"}},
       404,
       "pdf_not_found",
       "Resolved PDF file for this sheet was not found on disk."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const HttpResponse r = print(c.body);
    EXPECT_EQ(r.status, c.status);
    Json b = body_of(r);
    EXPECT_EQ(b["ok"], false);
    EXPECT_EQ(b["code"], c.code);
    if (c.error) {
      EXPECT_EQ(b["error"], c.error);
    }
  }
  // A PDF gone between the dry run and the print: not found, token kept.
  put_pdf(output_dir() / row.pdf_candidates[0]);
  const std::string token = dry_run("18");
  // The file is looked for again at print time, and before the token is spent. The user can put
  // the PDF back and print with the same token while it lasts.
  fs::remove(output_dir() / row.pdf_candidates[0]);
  HttpResponse r = real_print("18", token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r)["pageTagId"], 18);
  EXPECT_EQ(hub_->pending_print_confirmations(), 1u);

  // Bodies that do not fit the request are refused before the hub.
  for (const char* text : {R"({"dryRun":true})", R"({"sheetId":"18","dryRun":null})",
                           R"({"sheetId":"18","printer":5})"}) {
    HttpRequest bad;
    bad.method = "POST";
    bad.headers.set("Content-Type", "application/json");
    bad.body = text;
    EXPECT_GE(api_desktop_print_sheet(*state_, bad).status, 400) << text;
  }
}

TEST_F(DesktopPrinting, FailedLpRuns) {
  const auto& row = *find_printable_sheet("18");
  put_pdf(output_dir() / row.pdf_candidates[0]);
  // A printer CUPS does not know passes the dry run; lp then says so.
  testing::write_test_file(path("lp.stderr"), "lp: The printer or class does not exist.\n");
  testing::write_test_file(path("lp.code"), "1");
  // The dry run checks only the form of the printer name and does not ask CUPS. A job that lp
  // rejects is still answered with 200; the failure shows in "ok" and "printed", so a client has
  // to read the body.
  HttpResponse r = real_print("18", dry_run("18", "Ghost"), "Ghost");
  ASSERT_EQ(r.status, 200) << r.body;
  Json b = body_of(r);
  EXPECT_EQ(b["ok"], false);
  EXPECT_EQ(b["printed"], false);
  EXPECT_FALSE(b.contains("code"));
  EXPECT_EQ(b["message"], "CUPS print command returned an error.");
  EXPECT_EQ(b["jobOutput"], "lp: The printer or class does not exist.");
  // Standard output, when there is any, is the job output.
  testing::write_test_file(path("lp.stdout"), " partial \n");
  r = real_print("18", dry_run("18"));
  EXPECT_EQ(body_of(r)["jobOutput"], "partial");

  // lp that never ends is stopped at its limit and reported as failed.
  testing::write_test_file(path("lp.sleep"), "");
  // Setting the commands replaces the whole set, so the two fake paths must be named again beside
  // the shorter limit.
  CupsCommands commands;
  commands.lpstat = path("lpstat");
  commands.lp = path("lp");
  commands.lp_timeout = 300ms;
  hub_->set_cups_commands(commands);
  b = hub_->print_sheet("18", {}, false, dry_run_token());
  EXPECT_EQ(b["ok"], false);
  EXPECT_EQ(b["message"], "CUPS print command returned an error.");
  // The output file still holds " partial ", yet the job output must tell of the time limit, so a
  // stopped job can be told from one that lp itself refused.
  EXPECT_NE(b["jobOutput"].get<std::string>().find("did not finish within"), std::string::npos);

  // lp that cannot start: 500, and the token is spent.
  commands.lp = dir_.path() / "missing-lp";
  hub_->set_cups_commands(commands);
  b = hub_->print_sheet("18", {}, false, dry_run_token());
  EXPECT_EQ(b["code"], "cups_exec_failed");
  EXPECT_EQ(b["error"], "Failed to invoke local CUPS print spooler.");
  EXPECT_EQ(b["pdfFilename"], row.pdf_candidates[0]);
  EXPECT_TRUE(b["printer"].is_null());
  // The token is taken before lp is started and is not given back when the start fails, so a retry
  // needs a new dry run.
  EXPECT_EQ(hub_->pending_print_confirmations(), 0u);
}

TEST_F(DesktopPrinting, FifthRealPrintInAMinuteIsRateLimited) {
  put_pdf(output_dir() / find_printable_sheet("18")->pdf_candidates[0]);
  // Keeps one limiter for the whole test, so the real prints add up.
  fresh_limiter_ = false;
  // Refused real prints count; dry runs do not.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(real_print("18", "bogus").status, 403);
    (void)dry_run("18");
  }
  // The token is valid and the PDF exists, so only the limiter can refuse this one. It is the
  // fifth real print after four refused ones; the dry runs in between, this last one included,
  // used up nothing.
  const HttpResponse r = real_print("18", dry_run("18"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(body_of(r), Json::parse(R"({"code":"rate_limited","error":"Print rate limit exceeded )"
                                    R"((max 4 real jobs/minute).","ok":false})"));
}

// The real CUPS client against a port where nothing listens: nothing is
// listed and nothing can reach a printer.
TEST_F(DesktopPrinting, RealCupsClientWithoutAServer) {
  // The machine may lack the client programs, and the test is then skipped rather than failed.
  if (!fs::exists("/usr/bin/lpstat") || !fs::exists("/usr/bin/lp"))
    GTEST_SKIP() << "cups-client is not installed";
  const test_support::ReservedPort nobody_there;
  env_.set("CUPS_SERVER", "127.0.0.1:" + std::to_string(nobody_there.port()));
  // Puts the default commands in place of the fakes from the setup. The server address is set
  // first, so none of the runs below can reach a print server configured on this machine.
  hub_->set_cups_commands(CupsCommands{});
  // lpstat starts but finds no server. That counts as available with an empty list, unlike a
  // program that is missing or never ends.
  const Json listing = printers();
  EXPECT_EQ(listing["lpstatAvailable"], true);
  EXPECT_EQ(listing["printers"], Json::array());
  EXPECT_TRUE(listing["defaultPrinter"].is_null());

  put_pdf(output_dir() / find_printable_sheet("18")->pdf_candidates[0]);
  // The dry run succeeds although no printer is listed, since it does not contact the server; the
  // failure comes only with lp.
  const HttpResponse r = real_print("18", dry_run("18", "Desk"), "Desk");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json b = body_of(r);
  EXPECT_EQ(b["ok"], false);
  EXPECT_EQ(b["message"], "CUPS print command returned an error.");
  // The wording belongs to the installed client, so the test asks only that some message reaches
  // the user.
  EXPECT_FALSE(b["jobOutput"].get<std::string>().empty());
}

}  // namespace
}  // namespace sorvik::lab
