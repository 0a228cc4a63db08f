#pragma once
// Owns one automation value: cleared (its string, array or object released) when it goes.

#include <windows.h>
#include <oleauto.h>

namespace os {

class Variant {
public:
    Variant() { ::VariantInit(&value_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { ::VariantClear(&value_); }

    // For a call that fills it in; whatever it held must be cleared first by the caller.
    VARIANT* get() { return &value_; }
    VARTYPE type() const { return value_.vt; }
    const VARIANT& value() const { return value_; }
    const VARIANT& operator*() const { return value_; }

private:
    VARIANT value_;
};

}  // namespace os
