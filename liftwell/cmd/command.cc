/*
 * Keeps what CLI11 has no place for, such as actions, long descriptions and exclusive groups, in a
 * process-wide table keyed by app pointer. NewApp and AddCommand create a command's record and the
 * setters fill it in, so a command has to exist before they are called. Execute then parses,
 * checks the rules recorded for the chosen command and its parents, and calls the action. HelpText
 * draws on the same records, whether help was asked for or the chosen command has no action.
 */
#include "liftwell/cmd/command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <map>
#include <ostream>
#include <sstream>

namespace cmd {
namespace {

// The option pointers are borrowed from the CLI11 apps that own them, so a record is usable only
// while its command tree lives.
struct CommandInfo {
  std::string usage;
  std::string description;
  std::string args_usage;
  Action action;
  std::vector<std::vector<CLI::Option*>> exclusive_groups;
  std::vector<CLI::Option*> refused;
};

std::map<const CLI::App*, CommandInfo>& Infos() {
  static std::map<const CLI::App*, CommandInfo> infos;
  return infos;
}

// A lookup adds an empty record for an app that has none. Inserting into a std::map leaves
// references valid, so HelpText can hold one record while it looks up those of the subcommands.
CommandInfo& Info(const CLI::App* app) { return Infos()[app]; }

std::string FullName(const CLI::App* app) {
  std::string name = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) name = p->get_name() + " " + name;
  return name;
}

// Blank lines get no padding, and the result ends in a line break even if `text` does not:
// "a\n\nb" with two spaces becomes "  a\n\n  b\n".
std::string Indent(const std::string& text, const std::string& pad) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out += line.empty() ? "\n" : pad + line + "\n";
  return out;
}

bool Hidden(const CLI::Option* o) { return o->get_group().empty(); }

// "-f, --file string" for an option; value-taking options show their type.
std::string OptionName(const CLI::Option* o) {
  std::string names;
  for (const auto& s : o->get_snames()) names += (names.empty() ? "-" : ", -") + s;
  for (const auto& l : o->get_lnames()) names += (names.empty() ? "--" : ", --") + l;
  // Flags and options whose value may be left out fail this test and show no type.
  if (o->get_type_size() != 0 && o->get_expected_min() > 0) {
    std::string type = o->get_type_name();
    if (type == "TEXT") type = "string";
    else if (type == "INT") type = "int";
    else if (type == "UINT") type = "uint";
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    names += " " + type;
  }
  return names;
}

// The first pass finds the widest name, the second pads to it plus three. Beside "-f, --file
// string" (17), "-h, --help" (10) gets 17 - 10 + 3 = 10 spaces.
std::string OptionTable(const std::vector<const CLI::Option*>& opts) {
  size_t width = 0;
  for (const auto* o : opts) width = std::max(width, OptionName(o).size());
  std::string out;
  for (const auto* o : opts) {
    std::string name = OptionName(o);
    std::string desc = o->get_description();
    std::string def = o->get_default_str();
    // A description that already spells out its default, as in "(default: release)", does not get
    // a second one.
    if (!def.empty() && o->get_expected_min() > 0 && desc.find("(default") == std::string::npos) {
      desc += " (default " + def + ")";
    }
    out += "  " + name + std::string(width - name.size() + 3, ' ') + desc + "\n";
  }
  return out;
}

class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    return HelpText(app);
  }
};

std::string OptionWithoutDashes(const CLI::Option* o) {
  if (!o->get_lnames().empty()) return o->get_lnames().front();
  if (!o->get_snames().empty()) return o->get_snames().front();
  return o->get_name();
}

// The refusal of a command line that gives two options of one exclusive group, if it does.
errors::Status CheckExclusiveGroups(const CLI::App* app) {
  // Walking the parse order, not the group, yields the options in the order they were typed. An
  // option given twice appears there twice, so repeats are dropped: `--file a --file b` is no
  // conflict.
  for (const auto& group : Info(app).exclusive_groups) {
    std::vector<const CLI::Option*> given;
    for (const CLI::Option* o : app->parse_order()) {
      if (std::find(group.begin(), group.end(), o) != group.end() &&
          std::find(given.begin(), given.end(), o) == given.end()) {
        given.push_back(o);
      }
    }
    if (given.size() > 1) {
      return errors::Failf("option {} cannot be set along with option {}", OptionWithoutDashes(given[0]),
                           OptionWithoutDashes(given[1]));
    }
  }
  return {};
}

// The refusal of an option of a command above that `app` does not take, if one was given.
errors::Status CheckRefused(const CLI::App* app) {
  for (const CLI::Option* o : Info(app).refused) {
    // The exception is built only for its text and not thrown, which keeps the wording equal to
    // the parser's own.
    if (o->count() > 0) return errors::Failf("{}", CLI::ExtrasError({"--" + OptionWithoutDashes(o)}).what());
  }
  return {};
}

// The deepest command chosen on the command line.
CLI::App* Chosen(CLI::App* app) {
  for (;;) {
    // Called without a filter, get_subcommands returns the subcommands found on the command line,
    // not those declared.
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

}  // namespace

std::string HelpText(const CLI::App* app) {
  const CommandInfo& info = Info(app);
  std::string out;
  out += "Usage: " + FullName(app);
  // With a filter, CLI11 looks through the declared subcommands instead; those with an empty group
  // are hidden.
  bool has_subs = !app->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }).empty();
  if (has_subs) out += " [command]";
  out += " [options]";
  if (!info.args_usage.empty()) out += " " + info.args_usage;
  out += "\n\n";
  if (!info.usage.empty()) out += info.usage + "\n\n";
  if (!info.description.empty()) out += Indent(info.description, "  ") + "\n";
  if (has_subs) {
    out += "Commands:\n";
    std::vector<const CLI::App*> subs = app->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
    size_t width = 0;
    for (const auto* s : subs) {
      std::string n = s->get_name();
      for (const auto& a : s->get_aliases()) n += ", " + a;
      width = std::max(width, n.size());
    }
    for (const auto* s : subs) {
      std::string n = s->get_name();
      for (const auto& a : s->get_aliases()) n += ", " + a;
      out += "  " + n + std::string(width - n.size() + 3, ' ') + Info(s).usage + "\n";
    }
    out += "\n";
  }
  std::vector<const CLI::Option*> local, global;
  for (const CLI::Option* o : app->get_options([](const CLI::Option* o) { return !Hidden(o); })) local.push_back(o);
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    // Parents are visited nearest first. The test for an empty list of long names must precede
    // front(), and it also leaves out positionals and options with only a short name.
    for (const CLI::Option* o : p->get_options([app](const CLI::Option* o) {
           return !Hidden(o) && o->get_name() != "--help" && !o->get_lnames().empty() &&
                  o->get_lnames().front() != "help" && !Refuses(app, o);
         })) {
      global.push_back(o);
    }
  }
  if (!local.empty()) out += "Options:\n" + OptionTable(local);
  if (!global.empty()) out += "\nGlobal options:\n" + OptionTable(global);
  return out;
}

std::unique_ptr<CLI::App> NewApp(const std::string& name, const std::string& usage, const std::string& description) {
  auto app = std::make_unique<CLI::App>(usage, name);
  app->formatter(std::make_shared<HelpFormatter>());
  app->set_help_flag("-h,--help", "Show help");
  // Options of a parent may stand after a subcommand's name too.
  app->fallthrough(true);
  // Assigning a whole record clears whatever an earlier app at the same address left, since
  // records are not erased along with their app.
  Info(app.get()) = CommandInfo{usage, description};
  return app;
}

CLI::App* AddCommand(CLI::App* parent, const std::string& name, const std::string& usage,
                     const std::string& description) {
  // No help flag is set here because CLI11 gives a new subcommand the one of its parent.
  CLI::App* sub = parent->add_subcommand(name, usage);
  sub->formatter(parent->get_formatter());
  sub->fallthrough(true);
  Info(sub) = CommandInfo{usage, description};
  return sub;
}

void SetAction(CLI::App* command, Action action) { Info(command).action = std::move(action); }

void RefuseOptions(CLI::App* command, std::vector<CLI::Option*> options) {
  // This replaces an earlier list, whereas AddExclusiveGroup adds another group with each call.
  Info(command).refused = std::move(options);
}

bool Refuses(const CLI::App* command, const CLI::Option* option) {
  const auto& refused = Info(command).refused;
  return std::find(refused.begin(), refused.end(), option) != refused.end();
}

void SetArgsUsage(CLI::App* command, const std::string& args_usage) {
  Info(command).args_usage = args_usage;
  // Extras stay in remaining() instead of failing the parse; Execute accepts them only if
  // `args_usage` is not empty.
  command->allow_extras(true);
}

void AddExclusiveGroup(CLI::App* command, std::vector<CLI::Option*> options) {
  Info(command).exclusive_groups.push_back(std::move(options));
}

errors::Status Execute(CLI::App& root, int argc, const char* const* argv, const std::function<void()>& before,
                       std::ostream& out, int in_fd, std::stop_token stop, int* exit_status) {
  if (exit_status != nullptr) *exit_status = 0;
  CLI::App* chosen = nullptr;
  try {
    root.parse(argc, argv);
    chosen = Chosen(&root);
    // Options typed after a subcommand may belong to a parent, so the groups of each command up to
    // the root are checked, the deepest first.
    for (CLI::App* a = chosen; a != nullptr; a = a->get_parent()) RETURN_IF_ERROR(CheckExclusiveGroups(a));
    RETURN_IF_ERROR(CheckRefused(chosen));
    // Unexpected arguments reach a command that takes none.
    if (Info(chosen).args_usage.empty() && !chosen->remaining().empty()) {
      // ExtrasError is a ParseError, so the handler below turns it into the returned error.
      throw CLI::ExtrasError(chosen->remaining());
    }
  } catch (const CLI::CallForHelp&) {
    // CallForHelp also derives from ParseError, so its handler has to come first or help would be
    // reported as a failure. The parse threw before `chosen` was set, hence the new lookup.
    out << HelpText(Chosen(&root)) << std::flush;
    return {};
  } catch (const CLI::ParseError& e) {
    return errors::Failf("{}", e.what());
  }
  // Reached only once parsing and the checks have succeeded, but also when the command has no
  // action and just prints its help.
  if (before) before();
  const Action& action = Info(chosen).action;
  if (!action) {
    out << HelpText(chosen) << std::flush;
    return {};
  }
  return action(RunContext{out, in_fd, stop, chosen, exit_status});
}

}  // namespace cmd
