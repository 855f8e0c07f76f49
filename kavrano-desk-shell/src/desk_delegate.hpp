#pragma once
// The shell's behaviour, free of any toolkit: a backend forwards the
// toolkit's callbacks here and carries out what comes back through
// ShellPlatform. Everything runs on the main thread.

#include <string>
#include <string_view>
#include <vector>

#include "menus.hpp"
#include "policies.hpp"
#include "shell_config.hpp"

namespace kavrano_shell {

// What the delegate asks of the window, web view, status item and system.
class ShellPlatform {
 public:
  virtual ~ShellPlatform() = default;
  virtual void set_status_title(const std::string& title) = 0;
  // To the front as the key window, application activated.
  virtual void present_window() = 0;
  virtual void hide_window() = 0;
  virtual bool window_visible() = 0;
  // The backend bounds each load to kLoadTimeoutSeconds.
  virtual void load(const std::string& url) = 0;
  // The web view's current address; empty when there is none.
  virtual std::string current_url() = 0;
  virtual void reload() = 0;
  virtual void open_in_browser(const std::string& url) = 0;
  virtual void terminate() = 0;
};

inline constexpr unsigned kLoadTimeoutSeconds = 60;

enum class PanelKind { alert, confirm };

struct PanelSpec {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // the first one means "yes"
  bool attached_to_window = false;   // modal on the window, else free-standing
};

class KavranoDeskDelegate {
 public:
  KavranoDeskDelegate(ShellConfig config, ShellPlatform& platform);

  const ShellConfig& config() const { return config_; }
  bool force_quit() const { return force_quit_; }

  void show_main_window();
  void hide_eyes_free();
  // An address that does not parse loads nothing.
  void navigate(std::string_view url);
  void open_desk_studio();
  void open_leafmark();
  void open_platform_docs();
  void reload_current_page();
  void quit();

  // The delegate's menu actions; false for a standard action the toolkit
  // carries out itself.
  bool perform(MenuAction action);

  // Closing hides the window unless the program is quitting.
  bool window_should_close();
  // The platform's "open again" request (a click on the program's icon).
  void reopen();
  // Any termination request from outside the menus.
  void terminate_requested() { force_quit_ = true; }

  // The main frame committed to a new document; the bridge and the media
  // decision go by its origin.
  void main_frame_committed(std::string url) { committed_url_ = std::move(url); }
  const std::string& committed_url() const { return committed_url_; }

  void script_message(std::string_view body_json, MessageFrame sender);
  // For a backend whose permission request names no origin: the main
  // frame's, since a sub-frame only gets the camera where the page allows it.
  MediaDecision media_request() const { return media_decision(config_, committed_url_); }
  void new_window_request(std::string_view url);
  PanelSpec script_panel(PanelKind kind, std::string message);

 private:
  void set_badge(const std::string& badge);

  ShellConfig config_;
  ShellPlatform& platform_;
  std::string committed_url_;
  bool force_quit_ = false;
};

}  // namespace kavrano_shell
