#pragma once
// One row of a header table: what a set of Windows headers says a name is.
// The same code records both sides (our headers and an independent
// toolchain's), each side built into its own module so that a name both
// define is never resolved to one definition for both.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace crosscheck {

enum Kind : uint32_t {
    KindSigned,   // an integral or enumeration value, sign-extended
    KindUnsigned, // an integral value, zero-extended
    KindObject,   // the bytes of an object (a GUID, a key, a string, a bit mask)
    KindMissing,  // the type exists on this side, this field of it does not
};

struct Entry {
    const char* What; // "value", "size", "align", "signed", "offset", "fieldsize", "bits", "field"
    const char* Name;
    uint32_t Kind;
    uint32_t Size;  // bytes of the value's type, or of the object
    uint64_t Value; // the value, or a hash of the object's bytes
    uint8_t Head[16];
};

struct Recorder {
    Entry* Rows;
    size_t Capacity;
    size_t Count = 0;

    Entry& Next(const char* What, const char* Name)
    {
        if (Count == Capacity)
            __builtin_trap(); // the generator sized the table
        Entry& e = Rows[Count++];
        std::memset(&e, 0, sizeof e);
        e.What = What;
        e.Name = Name;
        return e;
    }

    template <class I> void Int(const char* What, const char* Name, I v)
    {
        Entry& e = Next(What, Name);
        e.Size = sizeof(I);
        if constexpr (std::is_signed_v<I>) {
            e.Kind = KindSigned;
            e.Value = static_cast<uint64_t>(static_cast<int64_t>(v));
        } else {
            e.Kind = KindUnsigned;
            e.Value = static_cast<uint64_t>(v);
        }
    }

    void Bytes(const char* What, const char* Name, const void* p, size_t n)
    {
        Entry& e = Next(What, Name);
        e.Kind = KindObject;
        e.Size = static_cast<uint32_t>(n);
        uint64_t h = 1469598103934665603ull; // FNV-1a
        for (size_t i = 0; i < n; ++i)
            h = (h ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ull;
        e.Value = h;
        std::memcpy(e.Head, p, n < sizeof e.Head ? n : sizeof e.Head);
    }

    void Missing(const char* What, const char* Name) { Next(What, Name).Kind = KindMissing; }
};

template <class T> struct NotAValue : std::false_type {};

// A named constant: a macro, an enumerator or a constant object.
template <class T> void Value(Recorder& r, const char* Name, T&& v)
{
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_enum_v<U>)
        r.Int("value", Name, static_cast<std::underlying_type_t<U>>(v));
    else if constexpr (std::is_integral_v<U>)
        r.Int("value", Name, static_cast<U>(v));
    else if constexpr (std::is_null_pointer_v<U>)
        r.Int("value", Name, uintptr_t{0});
    else if constexpr (std::is_pointer_v<U> && !std::is_lvalue_reference_v<T>)
        r.Int("value", Name, reinterpret_cast<uintptr_t>(v)); // ((HANDLE)-1) and the like
    else if constexpr (std::is_lvalue_reference_v<T> && !std::is_pointer_v<U> && std::is_trivially_copyable_v<U>)
        r.Bytes("value", Name, &v, sizeof(U));
    else
        static_assert(NotAValue<T>::value, "not a comparable value");
}

template <class T> void Type(Recorder& r, const char* Name)
{
    static_assert(!std::is_function_v<T> && !std::is_pointer_v<T>);
    r.Int("size", Name, sizeof(T));
    r.Int("align", Name, alignof(T));
    if constexpr (std::is_arithmetic_v<T>)
        r.Int("signed", Name, std::is_signed_v<T> ? 1u : 0u);
}

// The bits a bit field occupies in its record: the record zeroed, the field
// set to all ones, the bytes kept.
template <class T, class Set> void Bits(Recorder& r, const char* Name, Set set)
{
    static_assert(std::is_trivially_copyable_v<T>);
    alignas(T) unsigned char raw[sizeof(T)] = {};
    T* t = reinterpret_cast<T*>(raw);
    set(*t);
    r.Bytes("bits", Name, raw, sizeof raw);
}

} // namespace crosscheck

// Windows' x64 module export attribute, for the table's accessor.
#define CROSSCHECK_EXPORT extern "C" __declspec(dllexport)
