/*
 * Turns a verdict into its fixed report text; the line after the switch answers a value outside
 * the enumeration.
 */
#include "verify/verdict.h"

const char* verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::IDENTICAL: return "identical";
    case Verdict::NOT_PROVEN: return "not_proven";
    case Verdict::DIFFERENT: return "different";
    case Verdict::MISSING: return "missing";
    case Verdict::EXTRA: return "extra";
    case Verdict::UNCHECKED: return "unchecked";
  }
  return "unknown";
}
