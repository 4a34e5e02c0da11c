// Desktop entries, launch at login and deep-link arguments: everything that is files and text, without GTK.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <app_framework/autostart.hpp>
#include <app_framework/deep_links.hpp>

namespace {

using namespace app_framework;

// A fresh folder for one test, deleted with all its content when the object goes out of scope, so
// tests do not see each other's files.
class Folder {
 public:
  Folder() {
    // mkdtemp creates the folder and writes its unique name over the six X characters, so it needs
    // a writable buffer, which string::data gives.
    std::string pattern = (std::filesystem::temp_directory_path() / "ormel-files-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds the environment a test passes in place of the process's own. The lookup holds its own
// copy of the map, so it outlives the argument, and it tells an unset name (nullopt) from one set
// to an empty string, which the APPIMAGE cases depend on.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DesktopEntry, ExecArgumentsQuoteReservedCharacters) {
  struct Case {
    std::string argument;
    std::string expected;
  };
  // A blank, a quote or a shell character puts the argument in double quotes, and inside them the
  // double quote, dollar, backtick and backslash get a backslash. A percent sign is doubled
  // without quoting, because a single one starts a field code such as %u. An empty argument
  // becomes a pair of quotes, or it would vanish from the command line.
  const Case cases[] = {
      {"/usr/bin/ormel-desktop", "/usr/bin/ormel-desktop"},
      {"/opt/My Apps/ormel", R"("/opt/My Apps/ormel")"},
      {"/opt/a\"b", R"("/opt/a\"b")"},
      {"/opt/$HOME/`x`", R"("/opt/\$HOME/\`x\`")"},
      {"/opt/back\\slash", R"("/opt/back\\slash")"},
      {"/opt/it's", R"("/opt/it's")"},
      {"/opt/100%/x", "/opt/100%%/x"},
      {"/opt/a;b|c&d", R"("/opt/a;b|c&d")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_argument(c.argument), c.expected) << c.argument;
}

TEST(DesktopEntry, StringValuesCannotStartAnotherKey) {
  // A raw line break would end the value and let the rest be read as a key of its own; written as
  // a backslash and an n, it stays inside the one value.
  EXPECT_EQ(desktop_string("Ormel\nExec=evil"), "Ormel\\nExec=evil");
  EXPECT_EQ(desktop_string("a\\b\tc\rd"), "a\\\\b\\tc\\rd");
  // The quoting backslash is doubled again as a string value, as the Exec rules ask.
  EXPECT_EQ(exec_line("/opt/back\\slash", "%u"), R"("/opt/back\\\\slash" %u)");
}

TEST(DesktopEntry, LaunchExecutablePrefersANonEmptyAppImage) {
  Folder folder;
  auto program = folder.path() / "program";
  std::ofstream(program) << "";
  std::filesystem::create_symlink(program, folder.path() / "link");

  // The APPIMAGE value is returned as given although no such file is made here. Only the fallback
  // path is resolved, so the link leads to program and a missing path is an error.
  EXPECT_EQ(launch_executable(env_of({{"APPIMAGE", "/home/u/Ormel.AppImage"}}), folder.path() / "link").value(),
            "/home/u/Ormel.AppImage");
  EXPECT_EQ(launch_executable(env_of({{"APPIMAGE", ""}}), folder.path() / "link").value(),
            std::filesystem::canonical(program));
  EXPECT_EQ(launch_executable(env_of({}), folder.path() / "link").value(), std::filesystem::canonical(program));
  EXPECT_FALSE(launch_executable(env_of({}), folder.path() / "missing").has_value());
}

TEST(DeepLinks, OnlyArgumentsOfTheSchemesAfterTheProgramName) {
  std::vector<std::string> arguments{"ormel://program-name-is-skipped", "ormel://pair?code=1", "not a url",
                                     "ORMEL:pair", "https://example.org/", "tarnwick://dashboard", "ormel://x#f"};
  // "ORMEL:pair" shows that the scheme is matched without regard to case and returned in lower
  // case, and that no slashes are needed after the colon.
  EXPECT_EQ(scheme_urls(arguments, {"ormel"}),
            (std::vector<std::string>{"ormel://pair?code=1", "ormel:pair", "ormel://x#f"}));
  // The result follows the order of the arguments, not that of the schemes.
  EXPECT_EQ(scheme_urls(arguments, {"tarnwick", "ormel"}),
            (std::vector<std::string>{"ormel://pair?code=1", "ormel:pair", "tarnwick://dashboard", "ormel://x#f"}));
  EXPECT_TRUE(scheme_urls({"ormel-desktop"}, {"ormel"}).empty());
  EXPECT_EQ(open_url_payload({"ormel://a", "ormel://b\"c"}), R"(["ormel://a","ormel://b\"c"])");
}

struct HandlerCase {
  const char* name;
  std::map<std::string, std::string> env;  // besides the XDG folders
  std::string exec;                        // expected Exec value; "SELF" is the resolved executable
};

class HandlerEntry : public testing::TestWithParam<HandlerCase> {};

TEST_P(HandlerEntry, IsWrittenAndMadeTheDefault) {
  Folder home;
  // The blank in the name forces quotes around the Exec value of the "SELF" cases.
  auto program = home.path() / "bin" / "ormel desktop";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "";
  auto env_values = GetParam().env;
  env_values["XDG_DATA_HOME"] = (home.path() / "data").string();
  env_values["HOME"] = home.path().string();
  auto env = env_of(env_values);
  Paths paths("example.ormel.desktop", env);
  std::vector<std::vector<std::string>> ran;
  // Records the command instead of starting it. update-desktop-database fails here while the
  // registration is still expected to succeed, so that step is optional; a failing xdg-mime does
  // make the registration fail, as a later test shows.
  RunProgram run = [&](const std::vector<std::string>& argv) -> PlatformResult<int> {
    ran.push_back(argv);
    if (argv.front() == "update-desktop-database") return std::unexpected(PlatformError{"not installed"});
    return 0;
  };

  ASSERT_TRUE(register_scheme_handler("Ormel Desktop", paths, env, {"ormel"}, run, program).has_value());

  auto folder = home.path() / "data" / "applications";
  // The expected path is resolved as well, since the temporary folder may itself lie behind a
  // symbolic link.
  std::string exec = GetParam().exec == "SELF" ? "\"" + std::filesystem::canonical(program).string() + "\" %u"
                                               : GetParam().exec;
  EXPECT_EQ(read(folder / "example.ormel.desktop-handler.desktop"),
            "[Desktop Entry]\nType=Application\nName=Ormel Desktop\nExec=" + exec +
                "\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/ormel;\n");
  EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{
                     {"xdg-mime", "default", "example.ormel.desktop-handler.desktop", "x-scheme-handler/ormel"},
                     {"update-desktop-database", folder.string()}}));
}

INSTANTIATE_TEST_SUITE_P(
    Exec, HandlerEntry,
    testing::Values(HandlerCase{"RunningExecutable", {}, "SELF"},
                    HandlerCase{"EmptyAppImageIsIgnored", {{"APPIMAGE", ""}}, "SELF"},
                    HandlerCase{"AppImage", {{"APPIMAGE", "/home/u/Apps/Ormel.AppImage"}}, "/home/u/Apps/Ormel.AppImage %u"},
                    HandlerCase{"AppImageWithBlank", {{"APPIMAGE", "/home/u/My Apps/Ormel.AppImage"}},
                                "\"/home/u/My Apps/Ormel.AppImage\" %u"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeepLinks, RegistrationReportsAFailingXdgMime) {
  Folder home;
  auto env = env_of({{"XDG_DATA_HOME", (home.path() / "data").string()}, {"APPIMAGE", "/a/Ormel.AppImage"}});
  Paths paths("example.ormel.desktop", env);
  // There are two ways to fail: a program that ran and left a non-zero status gets a message with
  // that status, while one that never started has its own error passed on unchanged.
  auto failing = [](const std::vector<std::string>& argv) -> PlatformResult<int> {
    if (argv.front() == "xdg-mime") return 4;
    return 0;
  };
  auto missing = [](const std::vector<std::string>&) -> PlatformResult<int> {
    return std::unexpected(PlatformError{"failed to run xdg-mime: No such file or directory (os error 2)"});
  };
  EXPECT_EQ(register_scheme_handler("Ormel Desktop", paths, env, {"ormel"}, failing).error().message,
            "xdg-mime default failed with exit status 4");
  EXPECT_EQ(register_scheme_handler("Ormel Desktop", paths, env, {"ormel"}, missing).error().message,
            "failed to run xdg-mime: No such file or directory (os error 2)");
}

TEST(DeepLinks, RealProgramRunnerReportsStatusAndMissingPrograms) {
  auto run = run_program();
  // An exit status other than zero is still a value; a program that cannot be started gives an
  // error. Callers have to check both.
  EXPECT_EQ(run({"sh", "-c", "exit 7"}).value(), 7);
  EXPECT_EQ(run({"true"}).value(), 0);
  EXPECT_FALSE(run({"ormel-no-such-program-anywhere"}).has_value());
}

class LaunchAtLogin : public testing::Test {
 protected:
  LaunchAtLogin()
      : env_(env_of({{"XDG_CONFIG_HOME", (home_.path() / "config").string()}, {"HOME", home_.path().string()},
                     {"APPIMAGE", "/home/u/Ormel Desktop.AppImage"}})),
        paths_("example.ormel.desktop", env_),
        autostart_("Ormel Desktop", paths_, env_) {}
  // The file name is the display name in lower case with a dash for the blank, not the application
  // id.
  std::filesystem::path entry() const { return home_.path() / "config" / "autostart" / "ormel-desktop.desktop"; }

  // Members are initialized in the order declared here: env_ takes its folders from home_, paths_
  // takes env_, and autostart_ takes both. Reordering them would use objects that are not yet
  // constructed.
  Folder home_;
  EnvLookup env_;
  Paths paths_;
  DesktopAutostart autostart_;
};

TEST_F(LaunchAtLogin, EnableWritesTheEntryAndDisableRemovesIt) {
  EXPECT_FALSE(autostart_.is_enabled().value());
  ASSERT_TRUE(autostart_.enable().has_value());
  EXPECT_TRUE(autostart_.is_enabled().value());
  EXPECT_EQ(read(entry()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Ormel Desktop\n"
            "Exec=\"/home/u/Ormel Desktop.AppImage\"\nStartupNotify=false\nTerminal=false\n");
  ASSERT_TRUE(autostart_.enable().has_value());  // again: rewritten, still one entry
  ASSERT_TRUE(autostart_.disable().has_value());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_FALSE(autostart_.is_enabled().value());
  EXPECT_TRUE(autostart_.disable().has_value());  // nothing to delete is no error
}

TEST_F(LaunchAtLogin, HiddenEntriesCountAsDisabled) {
  struct Case {
    std::string text;
    bool enabled;
  };
  // Hidden counts only inside the [Desktop Entry] group, with blanks around the equals sign
  // ignored; the same line in a later group or behind a # has no effect. A file that exists
  // without it means enabled, even an empty one.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\nExec=x\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
      {"[Desktop Entry]\n# Hidden=true\n", true},
      {"", true},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(entry().parent_path());
    std::ofstream(entry()) << c.text;
    EXPECT_EQ(autostart_.is_enabled().value(), c.enabled) << c.text;
  }
}

TEST_F(LaunchAtLogin, ErrorsAreText) {
  // A file where the autostart folder should be.
  std::filesystem::create_directories(home_.path() / "config");
  std::ofstream(home_.path() / "config" / "autostart") << "";
  auto enabled = autostart_.enable();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_NE(enabled.error().message.find("autostart"), std::string::npos) << enabled.error().message;

  // No variable is set and the last argument finds no home folder either, so even asking for the
  // state fails with a text instead of answering false.
  DesktopAutostart homeless("Ormel Desktop", Paths("example.ormel.desktop", env_of({}), {}, [] {
                              return std::optional<std::string>();
                            }));
  EXPECT_EQ(homeless.is_enabled().error().message, "could not determine the home folder");
}

}  // namespace

#include <app_framework/automation.hpp>

namespace {

TEST(Automation, NeedsTheFlagAndADriverSetInspectorServer) {
  struct Case {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> env;
    bool automated;
  };
  // The flag has to match exactly and may stand anywhere after the program name, so --automation=1
  // does not count. A variable set to an empty string is treated like an unset one.
  const Case cases[] = {
      {{"ormel-desktop", "--automation"}, {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:4444"}}, true},
      {{"ormel-desktop", "ormel://x", "--automation"}, {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:4444"}}, true},
      {{"ormel-desktop", "--automation"}, {}, false},
      {{"ormel-desktop", "--automation"}, {{"WEBKIT_INSPECTOR_SERVER", ""}}, false},
      {{"ormel-desktop"}, {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:4444"}}, false},
      {{"--automation"}, {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:4444"}}, false},  // the program name is no flag
      {{"ormel-desktop", "--automation=1"}, {{"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:4444"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(automation_requested(c.arguments, env_of(c.env)), c.automated) << c.arguments.back();
  }
}

}  // namespace
