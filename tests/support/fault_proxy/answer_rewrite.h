#pragma once

#include <optional>
#include <string>

#include "answer_mode.h"

// The answer modes that need more than an answer head: the proxy answers a
// request itself without passing it on (a destination that keeps other
// bytes than it was sent, or none), or rewrites an answer's body.

// The whole answer the proxy gives instead of the upstream's; nullopt to
// pass the request on.
std::optional<std::string> answer_in_place(AnswerMode mode, const std::string& request_head);

// Whether the mode rewrites the body of the upstream's answer to this request.
bool rewrites_answer(AnswerMode mode, const std::string& request_head, const std::string& answer_head);
// The whole answer (head and body) made from the upstream's.
std::string rewritten_answer(AnswerMode mode, const std::string& request_head, const std::string& answer_head,
                             const std::string& body);
