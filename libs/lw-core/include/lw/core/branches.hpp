#pragma once
// Named branches: the results of select and first_of are read by the names
// their branches were given, never by position.
#include <algorithm>
#include <cstddef>
#include <string_view>
#include <variant>

namespace lw::core {

// The name of a branch of a select or a first_of, written as a string
// literal in its template arguments: select<"stop", "item">(...).
struct BranchName {
  static constexpr std::size_t kCapacity = 32;
  char text[kCapacity]{};
  std::size_t size = 0;

  template <std::size_t N>
  consteval BranchName(const char (&literal)[N]) : size(N - 1) {  // NOLINT: implicit, for the literal
    static_assert(N - 1 < kCapacity, "a branch name is a short word");
    std::copy_n(literal, N - 1, text);
  }
  constexpr std::string_view view() const { return {text, size}; }
};

template <BranchName... Names>
struct BranchNames {
  static constexpr std::size_t size = sizeof...(Names);
  // The position of `name`; size when there is none.
  static consteval std::size_t index_of(BranchName name) {
    constexpr BranchName names[] = {Names..., BranchName("")};
    for (std::size_t i = 0; i < size; ++i) {
      if (names[i].view() == name.view()) return i;
    }
    return size;
  }
  static consteval bool unique() {
    constexpr BranchName names[] = {Names..., BranchName("")};
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t j = i + 1; j < size; ++j) {
        if (names[i].view() == names[j].view()) return false;
      }
    }
    return true;
  }
};

// What a select or a first_of returns: which branch completed and its
// result, read by the branch's name.
template <class Names, class... R>
class Selected : public std::variant<R...> {
 public:
  using std::variant<R...>::variant;

  // The position of branch `Name`, for a switch over the branches:
  //   using Woke = decltype(woke);
  //   switch (woke.index()) { case Woke::index_of<"stop">(): ... }
  template <BranchName Name>
  static consteval std::size_t index_of() {
    constexpr std::size_t at = Names::index_of(Name);
    static_assert(at < sizeof...(R), "no branch of that name");
    return at;
  }

  template <BranchName Name>
  bool is() const noexcept {
    return this->index() == index_of<Name>();
  }
  // The result of branch `Name`, which must be the one that completed.
  template <BranchName Name>
  auto& get() & {
    return std::get<index_of<Name>()>(*this);
  }
  template <BranchName Name>
  const auto& get() const& {
    return std::get<index_of<Name>()>(*this);
  }
  template <BranchName Name>
  auto&& get() && {
    return std::get<index_of<Name>()>(std::move(*this));
  }

};

}  // namespace lw::core
