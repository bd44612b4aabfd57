// Writes the bash completion script of liftwell, walking the same command tree that the program parses
// with, so that commands and flags cannot drift from the program. Run by the build; the script is what
// the package installs.
//
//   liftwell_completion > liftwell.bash
//
// What a flag's value completes to is known here by the flag's name (channels, files, directories,
// installed versions or slots); everything else comes from the tree.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "liftwell/cmd/command.h"
#include "liftwell/cmd/lumicore.h"
#include "liftwell/cmd/root.h"
#include "liftwell/cmd/vexla_assistant_internal.h"
#include "liftwell/internal/downloader/url.h"

namespace {

// One command of the tree: its words from the program name on ("liftwell", "liftwell lumicore cleanup").
struct CommandEntry {
  std::string path;
  std::vector<std::string> subcommands;
  std::vector<std::string> flags;         // offered: what --help lists for this command
  std::vector<std::string> value_flags;   // every flag, hidden ones too, that takes a value here
  bool takes_slot_argument = false;       // "select <slot>"
};

bool Hidden(const CLI::Option* o) { return o->get_group().empty(); }

bool TakesValue(const CLI::Option* o) { return o->get_type_size() != 0 && o->get_expected_min() > 0; }

std::vector<std::string> Names(const CLI::Option* o) {
  std::vector<std::string> names;
  for (const auto& s : o->get_snames()) names.push_back("-" + s);
  for (const auto& l : o->get_lnames()) names.push_back("--" + l);
  return names;
}

bool IsPositional(const CLI::Option* o) { return o->get_snames().empty() && o->get_lnames().empty(); }

// The commands of the tree, as word lists below the root, parents before children.
void Paths(const CLI::App* app, std::vector<std::string> path, std::vector<std::vector<std::string>>& out) {
  out.push_back(path);
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
    std::vector<std::string> sub_path = path;
    sub_path.push_back(sub->get_name());
    Paths(sub, sub_path, out);
  }
}

// The entry of one command, read from a tree that has just parsed "<path> --help", so that options a
// command hides while it is chosen are hidden here too: the flags offered are exactly those its help
// lists (its own, then the global options of every command above, as cmd::HelpText shows them).
CommandEntry Describe(const std::vector<std::string>& path) {
  std::unique_ptr<CLI::App> root = cmd::NewRootCommand();
  std::vector<std::string> words = {"liftwell"};
  words.insert(words.end(), path.begin(), path.end());
  words.push_back("--help");
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  try {
    root->parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError&) {
    // --help ends every parse this way; the tree is now as the chosen command's help sees it.
  }
  CLI::App* app = root.get();
  for (const auto& name : path) app = app->get_subcommand(name);

  CommandEntry e;
  e.path = "liftwell";
  for (const auto& name : path) e.path += " " + name;
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
    e.subcommands.push_back(sub->get_name());
  }
  for (const CLI::Option* o : app->get_options()) {
    if (IsPositional(o)) {
      e.takes_slot_argument = e.path == "liftwell vexla-assistant select";
      continue;
    }
    for (const auto& n : Names(o)) {
      if (!Hidden(o)) e.flags.push_back(n);
      if (TakesValue(o)) e.value_flags.push_back(n);
    }
  }
  // Options of every command above are accepted after a subcommand's name too.
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    for (const CLI::Option* o : p->get_options()) {
      if (IsPositional(o)) continue;
      if (cmd::Refuses(app, o)) continue;
      bool global = !Hidden(o) && !o->get_lnames().empty() && o->get_lnames().front() != "help";
      for (const auto& n : Names(o)) {
        if (global) e.flags.push_back(n);
        if (TakesValue(o)) e.value_flags.push_back(n);
      }
    }
  }
  return e;
}

std::string Join(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Single-quoted for bash.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void WriteAssoc(std::ostream& out, const char* name, const std::vector<CommandEntry>& entries,
                std::vector<std::string> CommandEntry::*field) {
  out << "declare -gA " << name << "=(\n";
  for (const auto& e : entries) out << "  [" << Quote(e.path) << "]=" << Quote(Join(e.*field)) << "\n";
  out << ")\n";
}

constexpr const char* kFunctions = R"BASH(
# Installed IDE server versions (directories named YYYY.MM.R-B) or assistant slots (directories under
# versions/ whose names do not begin with a dot) of an install directory.
_liftwell_installed() {
  local kind=$1 dir=$2 entry name
  case $kind in
    versions)
      for entry in "$dir"/*/; do
        name=${entry%/}; name=${name##*/}
        [[ $name =~ ^[0-9]{4}\.[0-9]{2}\.[0-9]-[0-9]+$ ]] && printf '%s\n' "$name"
      done ;;
    slots)
      for entry in "$dir"/versions/*/; do
        name=${entry%/}; name=${name##*/}
        [[ -d $entry && $name != .* ]] && printf '%s\n' "$name"
      done ;;
  esac
}

# The command below the root in a path ("lumicore" for "liftwell lumicore cleanup").
_liftwell_family() {
  local rest=${1#liftwell}
  rest=${rest# }
  printf '%s' "${rest%% *}"
}

_liftwell_has() {
  local word
  for word in $1; do [[ $word == "$2" ]] && return 0; done
  return 1
}

# Completes the value of flag $1 of the command at path $2 that starts with $3.
_liftwell_value() {
  local flag=$1 path=$2 cur=$3 family dir
  family=$(_liftwell_family "$path")
  dir=$_liftwell_install_dir
  [[ -z $dir && -n $family ]] && dir=${_liftwell_default_dir[$family]}
  case $flag in
    --channel) COMPREPLY=($(compgen -W "$_liftwell_channels" -- "$cur")) ;;
    -v|--verbose) COMPREPLY=($(compgen -W "0 1 2" -- "$cur")) ;;
    -f|--file|--docs-file)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur")) ;;
    --install-dir)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$cur")) ;;
    --keep)
      case $family in
        lumicore) COMPREPLY=($(compgen -W "$(_liftwell_installed versions "$dir")" -- "$cur")) ;;
        vexla-assistant) COMPREPLY=($(compgen -W "$(_liftwell_installed slots "$dir")" -- "$cur")) ;;
      esac ;;
    *) COMPREPLY=() ;;
  esac
}

_liftwell() {
  local cword=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]} path=liftwell word i flag=""
  _liftwell_install_dir=""
  COMPREPLY=()
  # "--flag=value" reaches us as three words when "=" breaks words (the default): "--flag" "=" "value".
  if [[ $cur == = ]]; then
    flag=${COMP_WORDS[cword-1]}; cur=""
  elif ((cword >= 2)) && [[ ${COMP_WORDS[cword-1]} == = ]]; then
    flag=${COMP_WORDS[cword-2]}
  elif [[ $cur == --*=* ]]; then
    flag=${cur%%=*}; cur=${cur#*=}
  fi
  for ((i = 1; i < cword; i++)); do
    word=${COMP_WORDS[i]}
    if [[ ${COMP_WORDS[i+1]:-} == = ]]; then
      [[ $word == --install-dir ]] && _liftwell_install_dir=${COMP_WORDS[i+2]:-}
      ((i += 2)); continue
    fi
    case $word in
      --install-dir=*) _liftwell_install_dir=${word#*=} ;;
      -*=*) ;;
      -*)
        if _liftwell_has "${_liftwell_value_flags[$path]}" "$word" && ((i + 1 < cword)); then
          ((i++))
          [[ $word == --install-dir ]] && _liftwell_install_dir=${COMP_WORDS[i]}
        elif _liftwell_has "${_liftwell_value_flags[$path]}" "$word"; then
          flag=$word
        fi ;;
      *)
        if _liftwell_has "${_liftwell_subcommands[$path]}" "$word"; then path="$path $word"; fi ;;
    esac
  done
  if [[ -n $flag ]]; then
    _liftwell_value "$flag" "$path" "$cur"
    return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "${_liftwell_flags[$path]}" -- "$cur"))
  elif [[ ${_liftwell_slot_argument[$path]:-} == 1 ]]; then
    local dir=${_liftwell_install_dir:-${_liftwell_default_dir[vexla-assistant]}}
    COMPREPLY=($(compgen -W "$(_liftwell_installed slots "$dir")" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "${_liftwell_subcommands[$path]}" -- "$cur"))
  fi
  return 0
}
complete -F _liftwell liftwell
)BASH";

}  // namespace

int main() {
  std::vector<std::vector<std::string>> paths;
  Paths(cmd::NewRootCommand().get(), {}, paths);
  std::vector<CommandEntry> entries;
  for (const auto& path : paths) entries.push_back(Describe(path));

  std::ostream& out = std::cout;
  out << "# bash completion for liftwell: commands, flags, channels, and the installed versions and slots\n"
         "# for --keep and select. Generated from the program's command tree by liftwell_completion.\n";
  WriteAssoc(out, "_liftwell_subcommands", entries, &CommandEntry::subcommands);
  WriteAssoc(out, "_liftwell_flags", entries, &CommandEntry::flags);
  WriteAssoc(out, "_liftwell_value_flags", entries, &CommandEntry::value_flags);
  out << "declare -gA _liftwell_slot_argument=(\n";
  for (const auto& e : entries) {
    if (e.takes_slot_argument) out << "  [" << Quote(e.path) << "]=1\n";
  }
  out << ")\n";
  out << "declare -gA _liftwell_default_dir=(\n"
      << "  [lumicore]=" << Quote(cmd::kDefaultLumicoreInstallDir) << "\n"
      << "  [vexla-assistant]=" << Quote(cmd::kDefaultAssistantInstallDir) << "\n)\n";
  std::vector<std::string> channels;
  for (std::string_view c : downloader::kChannelNames) {
    if (!downloader::ValidateChannel(c)) {
      std::cerr << "liftwell_completion: channel " << c << " is not accepted by the program\n";
      return 1;
    }
    channels.emplace_back(c);
  }
  out << "_liftwell_channels=" << Quote(Join(channels)) << "\n";
  out << kFunctions;
  out.flush();
  return out ? 0 : 1;
}
