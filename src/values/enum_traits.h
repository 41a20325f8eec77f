#pragma once
// Generic raw-value, lookup and case-list helpers for the saved enums. Each enum has one
// constexpr table of rows (case, raw value, per-case columns) in declaration order; its
// EnumTraits specialisation points at that table and the helpers below read it.

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace bm {

// Specialised per enum: `static constexpr auto& table` (rows with `.value` and `.raw`) and
// `static constexpr bool listable` (false for enums without a public case list).
template <typename E>
struct EnumTraits;

template <typename E>
concept SettingsEnum = requires { EnumTraits<E>::table; };

template <SettingsEnum E>
using EnumRaw = std::remove_cvref_t<decltype(EnumTraits<E>::table[0].raw)>;

// The row of a case; tables are indexed by the case's number.
template <SettingsEnum E>
constexpr const auto& enumRow(E e) {
    return EnumTraits<E>::table[static_cast<std::size_t>(e)];
}

template <SettingsEnum E>
constexpr EnumRaw<E> rawValue(E e) {
    return enumRow(e).raw;
}

// Whole, case-sensitive match of the raw value; anything else gives no value.
template <SettingsEnum E>
constexpr std::optional<E> fromRaw(EnumRaw<E> raw) {
    for (const auto& row : EnumTraits<E>::table)
        if (row.raw == raw) return row.value;
    return std::nullopt;
}

template <SettingsEnum E>
    requires(EnumTraits<E>::listable)
constexpr auto allCases() {
    constexpr std::size_t n = std::size(EnumTraits<E>::table);
    std::array<E, n> cases{};
    for (std::size_t i = 0; i < n; ++i) cases[i] = EnumTraits<E>::table[i].value;
    return cases;
}

template <SettingsEnum E>
constexpr std::size_t caseCount() {
    return std::size(EnumTraits<E>::table);
}

// True when row i of the table holds case i, as the lookups assume.
template <SettingsEnum E>
constexpr bool tableInCaseOrder() {
    for (std::size_t i = 0; i < std::size(EnumTraits<E>::table); ++i)
        if (static_cast<std::size_t>(EnumTraits<E>::table[i].value) != i) return false;
    return true;
}

}  // namespace bm

// Declares the traits of enum E whose rows are in table T (namespace bm only).
#define BM_ENUM_TRAITS(E, T, LISTABLE)                    \
    template <>                                           \
    struct EnumTraits<E> {                                \
        static constexpr const auto& table = T;           \
        static constexpr bool listable = LISTABLE;        \
    };                                                    \
    static_assert(tableInCaseOrder<E>(), #T " must list the cases in declaration order")
