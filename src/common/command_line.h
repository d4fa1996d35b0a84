#pragma once

// Reading a program's command line the way Linux users write it: "--name value" and
// "--name=value" alike, "-h", "--help", "--version", the counted "-v"/"-vv"/"-vvv", and
// the "/SWITCH value" pairs of the older command line. Anything else is refused: a typo
// that is ignored silently starts the program on settings the user did not ask for.

#include <optional>
#include <string>
#include <vector>

namespace mk {

struct TOptionForm {
  enum class Takes { kNothing, kValue, kOptionalValue };
  std::string name;  // "--port"
  Takes takes = Takes::kNothing;
};

struct TReadOption {
  std::string name;   // as the user writes it ("--port"; "-v" for every verbosity form)
  std::string value;  // empty for an option without one
  bool has_value = false;
};

struct TReadCommandLine {
  bool help = false;
  bool version = false;
  int verbosity = 0;                  // -v, -vv, -vvv, --verbose, each counted
  std::vector<TReadOption> options;   // in the order given
  std::vector<std::string> switches;  // "/SWITCH", "value" pairs, as given
  std::vector<std::string> words;     // every argument, "--name=value" split in two
  std::string error;                  // why the command line is refused; empty when good
};

// The switches of the older command line, each taking a value.
bool IsOldSwitch(const std::string& arg);

// Reads `args` (without the program name) against the options a program takes. With
// `verbose` the -v forms are taken. On the first bad argument `error` says why in a few
// words ("unknown option '-x'", "--port needs a value") and the reading stops.
TReadCommandLine ReadCommandLine(const std::vector<std::string>& args, const std::vector<TOptionForm>& forms,
                                 bool verbose = false);

// The one line a refused command line gets on standard error: the reason and where the
// options are listed, "murkelerd: unknown option '-x' (murkelerd --help lists the options)".
std::string RefusalLine(const std::string& program, const std::string& error);

// What a start ends with before doing anything: the refusal line (status 2), the usage
// text for help or the version line (status 0), each printed; -1 when it goes on.
int EndBeforeStart(const TReadCommandLine& read, const std::string& program, const char* usage);

// "murkelerd 2.7": the program's name and the one version every program and package of
// this build carries.
std::string VersionLine(const std::string& program);

}  // namespace mk
