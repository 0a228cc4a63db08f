#include "component/KeptStubs.h"

#include <objbase.h>

#include <new>

namespace component {

namespace {

HRESULT Rewind(IStream& stream) {
    LARGE_INTEGER start = {};
    return stream.Seek(start, STREAM_SEEK_SET, /*plibNewPosition=*/nullptr);
}

}  // namespace

KeptStubs::~KeptStubs() {
    for (ComPtr<IStream>& stream : marshalled_) {
        if (SUCCEEDED(Rewind(*stream.get()))) ::CoReleaseMarshalData(stream.get());
    }
}

HRESULT KeptStubs::Keep(IUnknown& object, std::initializer_list<const IID*> interfaces) {
    try {
        marshalled_.reserve(marshalled_.size() + interfaces.size());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    for (const IID* iid : interfaces) {
        ComPtr<IStream> stream;
        HRESULT hr = ::CreateStreamOnHGlobal(/*hGlobal=*/nullptr, /*fDeleteOnRelease=*/TRUE,
                                             stream.receive());
        if (SUCCEEDED(hr)) {
            hr = ::CoMarshalInterface(stream.get(), *iid, &object, MSHCTX_LOCAL,
                                      /*pvDestContext=*/nullptr, MSHLFLAGS_TABLESTRONG);
        }
        if (FAILED(hr)) return hr;
        marshalled_.push_back(std::move(stream));  // reserved: cannot throw
    }
    return S_OK;
}

}  // namespace component
