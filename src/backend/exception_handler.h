#pragma once

#include <exception>
#include <utility>

#include "backend/operation_result.h"
#include "backend/retry_policy.h"

// Runs one backend operation with at most NORMALISER_ATTEMPTS attempts and folds its
// value or its failure into an OperationResult. Nothing is reset between
// attempts: each attempt overwrites only the fields its outcome sets.
class Exception_Handler {
 public:
  template <class T, class Operation>
  OperationResult<T> operate_process(Operation&& operation) const {
    OperationResult<T> result;
    for (int attempt = 0; attempt < retry::NORMALISER_ATTEMPTS; ++attempt) {
      try {
        result.msg.template emplace<1>(operation());
        result.state = ResultFields::SUCCESS;
        break;
      } catch (const std::exception&) {
        Value payload;
        const bool retry = classify(std::current_exception(), result, payload);
        result.msg.template emplace<0>(std::move(payload));
        if (!retry) break;
      }
    }
    return result;
  }

  // Sets the fields of `fields` and the payload that the failure's family
  // names; returns true when the family is retried.
  static bool classify(const std::exception_ptr& failure, ResultFields& fields, Value& payload);
};

// The one process-wide normaliser; it holds no state.
extern const Exception_Handler handler;
