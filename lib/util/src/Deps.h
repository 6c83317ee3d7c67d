// Test seams: a module keeps the functions it calls of its neighbours in one record of function
// pointers, and a test may put its own in their places, member by member. Deps_Merge gives the
// record in force: the given record's members where they are set, the real functions elsewhere,
// and every real function for a null record. The record may hold records of function pointers
// (they merge member by member too), and nothing else: that is checked when it compiles.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace deps_detail {

using Fn = void (*)();

// Converts to any function pointer and to nothing else.
struct AnyFn {
  template <class F>
    requires std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>
  constexpr operator F() const {
    return nullptr;
  }
};

template <class Deps, std::size_t... I>
constexpr bool OnlyFunctionPointers(std::index_sequence<I...>) {
  return requires { Deps{(static_cast<void>(I), AnyFn{})...}; };
}

}  // namespace deps_detail

template <class Deps>
Deps Deps_Merge(const Deps* given, const Deps& real) {
  using deps_detail::Fn;
  constexpr std::size_t n = sizeof(Deps) / sizeof(Fn);
  static_assert(std::is_aggregate_v<Deps> && std::is_trivially_copyable_v<Deps> && sizeof(Deps) == n * sizeof(Fn),
                "a seam record holds function pointers only");
  // As many function-pointer initialisers as the record has room for: with braces elided into
  // inner records, that fits only a record of function pointers and nothing else.
  static_assert(deps_detail::OnlyFunctionPointers<Deps>(std::make_index_sequence<n>{}),
                "a seam record holds function pointers only");
  Deps out = real;
  if (!given) return out;
  Fn mine[n], theirs[n];
  std::memcpy(mine, &out, sizeof mine);
  std::memcpy(theirs, given, sizeof theirs);
  for (std::size_t i = 0; i < n; i++)
    if (theirs[i]) mine[i] = theirs[i];
  std::memcpy(&out, mine, sizeof mine);
  return out;
}
