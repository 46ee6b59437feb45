// Key material overwritten when it goes: what a Secret held is gone from the
// bytes it lived in after a wipe, a move, or its end. Short secrets (IVs)
// live inside the object itself, where the library would leave them.

#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "crypto/secret.h"

namespace {

using korvid::engine::crypto::Secret;

bool allZero(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == '\0'; });
}

TEST(Secret, GoneFromItsBytesAfterWipeMoveAndEnd) {
  // A traffic secret's size: on the heap, kept by wipe() until the end.
  Secret big(std::string(48, 's'));
  const char* heap = big.data();
  big.wipe();
  EXPECT_TRUE(big.empty());
  EXPECT_TRUE(allZero(heap, 48));

  // An IV's size, inside the object: a move leaves nothing behind.
  Secret iv(std::string(12, 'v'));
  const char* inside = iv.data();
  Secret moved(std::move(iv));
  EXPECT_EQ(moved, std::string(12, 'v'));
  EXPECT_TRUE(allZero(inside, 12));

  // Nor does the end of one, nor a new value over a short one.
  alignas(Secret) unsigned char storage[sizeof(Secret)]{};
  auto* s = new (storage) Secret(std::string(12, 'e'));
  const char* chars = s->data();  // the short-string buffer, inside `storage`
  *s = std::string(12, 'f');
  s->~Secret();
  // Only the characters' own bytes: the rest of the object holds a pointer to
  // them, and an address's bytes may read as any letter.
  EXPECT_EQ(std::count(chars, chars + 12, 'e'), 0);
  EXPECT_EQ(std::count(chars, chars + 12, 'f'), 0);
}

}  // namespace
