/*
 * Merges two sorted listings into one sequence of keys, telling for each key which side has it.
 * Each side keeps just its current object and checks the order as it moves on. With a, b, d at the
 * source and b, c at the destination, the calls are a (source), b (both), c (destination), d
 * (source).
 */
#include "verify/key_join.h"

#include <string>

#include "shard/plan_error.h"

namespace {

// The next object of one side, checked to follow the one before it.
class OrderedSide {
 public:
  OrderedSide(const NextObject& next, const char* name) : next_(next), name_(name) { advance(); }

  const ListedObject* head() const { return head_ ? &*head_ : nullptr; }

  void advance() {
    std::optional<std::string> before;
    if (head_) before = std::move(head_->key);
    head_ = next_();
    // Equal neighbours fail as well, so a repeated key is an error.
    if (head_ && before && !(*before < head_->key))
      throw PlanError(std::string("the ") + name_ + " listing is not in key order: '" + head_->key + "' after '" +
                      *before + "'");
  }

 private:
  const NextObject& next_;
  const char* name_;
  std::optional<ListedObject> head_;
};

}  // namespace

void join_by_key(const NextObject& source, const NextObject& destination, const JoinedKey& on_key) {
  OrderedSide src(source, "source");
  OrderedSide dst(destination, "destination");
  while (src.head() || dst.head()) {
    const ListedObject* s = src.head();
    const ListedObject* d = dst.head();
    if (s && d && s->key == d->key) {
      // The pointers refer to the heads, which advance replaces, so the callback must not keep
      // them.
      on_key(s, d);
      src.advance();
      dst.advance();
    } else if (s && (!d || s->key < d->key)) {
      on_key(s, nullptr);
      src.advance();
    } else {
      on_key(nullptr, d);
      dst.advance();
    }
  }
}
