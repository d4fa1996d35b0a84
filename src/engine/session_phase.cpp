/*
 * Gives each session phase the one lower-case word that logs show for it. The switch covers every
 * enumerator.
 */
#include "engine/session_phase.h"

namespace mk {

const char* SessionPhaseName(TSessionPhase phase) {
  switch (phase) {
    case TSessionPhase::kReadingHead:
      return "reading-head";
    case TSessionPhase::kRouting:
      return "routing";
    case TSessionPhase::kConnecting:
      return "connecting";
    case TSessionPhase::kSending:
      return "sending";
    case TSessionPhase::kAwaitingAnswer:
      return "awaiting-answer";
    case TSessionPhase::kAnswering:
      return "answering";
    // The word here is not taken from the enumerator's name.
    case TSessionPhase::kMovingInKernel:
      return "kernel-move";
    case TSessionPhase::kTunnel:
      return "tunnel";
    case TSessionPhase::kAnswered:
      return "answered";
    case TSessionPhase::kIdle:
      return "idle";
    case TSessionPhase::kClosing:
      return "closing";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "?";
}

}  // namespace mk
