#pragma once
// The main menu and the status menu as data; each backend builds its own
// widgets from them.

#include <string>
#include <string_view>
#include <vector>

namespace kavrano_shell {

enum class MenuAction {
  separator,
  // standard actions, carried out by the toolkit
  about,
  hide_application,
  hide_others,
  show_all,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  close_window,
  // the delegate's own
  quit,
  reload,
  hide_eyes_free,
  open_desk_studio,
  open_leafmark,
  open_platform_docs,
};

// A key equivalent with the platform's command modifier (Command on macOS,
// Control elsewhere); key 0 means none.
struct KeyEquivalent {
  char key = 0;
  bool shift = false;
  bool option = false;
};

struct MenuItem {
  std::string label;
  MenuAction action = MenuAction::separator;
  KeyEquivalent key;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

inline constexpr std::string_view kQuitLabel = "Quit Kavrano Sorvik Vare";
inline constexpr std::string_view kOpenStudioLabel = "Open Vizu Riride (1-Cam / 2-Cam)";
inline constexpr std::string_view kEyesFreeLabel = "Eyes-Free Paper Mode (Hide Window)";

// Application, Edit, View and Window menus; the first is titled `title`.
std::vector<Menu> main_menu(std::string_view title);
std::vector<MenuItem> status_menu();

}  // namespace kavrano_shell
