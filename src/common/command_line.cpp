/*
 * Turns a program's argument list into a TReadCommandLine in one pass. Each argument starting with
 * "--" is split at its first '=', recorded in words, then read in this order: help, version or
 * verbosity; an older switch with its value; or an option looked up in the forms the program
 * passed in. The first refusal stops the pass and leaves its reason in error. EndBeforeStart then
 * decides from the result whether the program prints and ends or goes on.
 */
#include "common/command_line.h"

#include <cstdio>
#include <string_view>

#include "common/settings.h"
#include "common/text_fields.h"

#ifndef MURKELER_VERSION
#error "MURKELER_VERSION comes from the build (the project's version)"
#endif

namespace mk {
namespace {

// The window, the node announcement and the packages name one version: the build's
// project version must be the one the program announces.
constexpr bool SameText(std::string_view a, std::string_view b) {
  return a == b;
}
// Fails the build, not the run, when the two version texts differ; the string_view comparison is
// constexpr, so the check costs nothing at start.
static_assert(SameText(MURKELER_VERSION, kProgramVersion), "the project version and kProgramVersion differ");

const TOptionForm* FindForm(const std::vector<TOptionForm>& forms, const std::string& name) {
  for (const TOptionForm& form : forms)
    if (form.name == name) return &form;
  return nullptr;
}

// An optional value is the next argument unless that is an option or a switch.
bool CanBeOptionalValue(const std::string& arg) {
  // Example: after a kOptionalValue option, a following "-x", "/DEBUG" or empty argument is left
  // to be read as an argument of its own.
  return !arg.empty() && arg[0] != '-' && !IsOldSwitch(arg);
}

}  // namespace

bool IsOldSwitch(const std::string& arg) {
  const std::string upper = UpperText(arg);
  // Compared after UpperText, so "/debug" and "/Debug" count as the older switch too.
  for (const char* sw : {"/STARTMINI", "/DEBUG", "/NEWHOST", "/NEWSHOW", "/NEWIPP"})
    if (upper == sw) return true;
  return false;
}

TReadCommandLine ReadCommandLine(const std::vector<std::string>& args, const std::vector<TOptionForm>& forms,
                                 bool verbose) {
  TReadCommandLine read;
  for (size_t i = 0; i < args.size() && read.error.empty(); ++i) {
    std::string arg = args[i];
    std::string inline_value;
    bool has_inline = false;
    // Only "--" forms carry an inline value: "--port=80" gives arg "--port" and value "80", while
    // "-p=80" stays one unknown word.
    if (arg.rfind("--", 0) == 0) {
      if (size_t eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_inline = true;
      }
    }
    read.words.push_back(arg);
    if (has_inline) read.words.push_back(inline_value);

    if (arg == "-h" || arg == "--help" || arg == "--version" ||
        (verbose && (arg == "-v" || arg == "-vv" || arg == "-vvv" || arg == "--verbose"))) {
      if (has_inline) {
        read.error = arg + " takes no value";
      } else if (arg == "--version") {
        read.version = true;
      } else if (arg[1] == 'v' || arg == "--verbose") {
        read.verbosity += arg == "--verbose" ? 1 : static_cast<int>(arg.size()) - 1;
      } else {
        read.help = true;
      }
      continue;
    }
    if (IsOldSwitch(arg)) {
      if (i + 1 >= args.size()) {
        read.error = arg + " needs a value";
        break;
      }
      read.switches.push_back(arg);
      // The value is taken as given, even when it starts with '-'.
      read.switches.push_back(args[++i]);
      read.words.push_back(args[i]);
      continue;
    }
    const TOptionForm* form = FindForm(forms, arg);
    if (form == nullptr) {
      // Example: "-x" or "/X" reads as an unknown option, "foo" as an unexpected argument.
      read.error = arg.rfind('-', 0) == 0 || arg.rfind('/', 0) == 0 ? "unknown option '" + arg + "'"
                                                                    : "unexpected argument '" + arg + "'";
      break;
    }
    TReadOption option{arg, inline_value, has_inline};
    switch (form->takes) {
      case TOptionForm::Takes::kNothing:
        if (has_inline) read.error = arg + " takes no value";
        break;
      case TOptionForm::Takes::kValue:
        if (!has_inline) {
          if (i + 1 >= args.size()) {
            read.error = arg + " needs a value";
            break;
          }
          option.value = args[++i];
          option.has_value = true;
          read.words.push_back(option.value);
        }
        break;
      case TOptionForm::Takes::kOptionalValue:
        if (!has_inline && i + 1 < args.size() && CanBeOptionalValue(args[i + 1])) {
          option.value = args[++i];
          option.has_value = true;
          read.words.push_back(option.value);
        }
        break;
    }
    // An option whose value was refused is not recorded, so options holds only accepted ones; the
    // loop then stops on the error just set.
    if (read.error.empty()) read.options.push_back(std::move(option));
  }
  return read;
}

std::string RefusalLine(const std::string& program, const std::string& error) {
  return program + ": " + error + " (" + program + " --help lists the options)";
}

int EndBeforeStart(const TReadCommandLine& read, const std::string& program, const char* usage) {
  if (!read.error.empty()) {
    std::fprintf(stderr, "%s\n", RefusalLine(program, read.error).c_str());
    // The error is checked before help and version: "--help --bogus" sets both help and error, and
    // ends with status 2.
    return 2;
  }
  if (read.help) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (read.version) {
    std::printf("%s\n", VersionLine(program).c_str());
    return 0;
  }
  return -1;
}

std::string VersionLine(const std::string& program) {
  return program + " " + MURKELER_VERSION;
}

}  // namespace mk
