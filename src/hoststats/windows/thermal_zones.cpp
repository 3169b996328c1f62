// The WMI query for the ACPI thermal zones, through the scripting locator and
// late binding (IDispatch): names in, variants out, as a script would do it.
#include "hoststats/windows/thermal_zones.hpp"

#include <objbase.h>
#include <oleauto.h>

#include <initializer_list>
#include <utility>

#include "common/windows/system_error.hpp"
#include "common/windows/wide_text.hpp"

namespace cindra::hoststats {

namespace {

// One COM reference, released on every way out.
template <class Interface>
class ComRef {
 public:
  ComRef() = default;
  // Copying is deleted because a copy would hold the same pointer without an AddRef, and both
  // destructors would then release it.
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }

  // Lends the pointer without adding a reference, so it must not be used after reset(), put() or
  // the end of this object.
  Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }
  // For a call that hands out a new reference.
  void** put() {
    // The callee overwrites the pointer without looking at it, so a reference still held here
    // would leak.
    reset();
    return reinterpret_cast<void**>(&pointer_);
  }
  // Does nothing when empty; the null left behind keeps the destructor from releasing the same
  // reference twice.
  void reset() {
    if (pointer_ != nullptr) pointer_->Release();
    pointer_ = nullptr;
  }

 private:
  Interface* pointer_ = nullptr;
};

// Owns a VARIANT together with the string or object reference inside it. VariantClear frees that
// content, so a pointer taken from value() is good only until clear(), the next call that refills
// it, or destruction.
class Variant {
 public:
  Variant() { ::VariantInit(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { ::VariantClear(&value_); }

  VARIANT* get() { return &value_; }
  const VARIANT& value() const { return value_; }
  void clear() { ::VariantClear(&value_); }

 private:
  VARIANT value_;
};

// Owns a BSTR, which carries its own length. The allocation yields null when memory runs out and
// the constructor does not report it, so callers check get() before use; SysFreeString accepts
// null.
class Bstr {
 public:
  explicit Bstr(std::wstring_view text)
      : text_(::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { ::SysFreeString(text_); }

  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

// COM on this thread for the multithreaded apartment, for as long as the
// object lives. "Already initialised" counts as success and is balanced by
// CoUninitialize like any other.
class ComApartment {
 public:
  ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    // A failed CoInitializeEx, such as one on a thread already in another apartment model, took no
    // count. Uninitialising then would undo somebody else's initialisation.
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }

  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

std::string failure(std::string_view step, HRESULT result) {
  return std::string(step) + ": " + common::hresultText(result);
}

// The text of a fault that the object raised (DISP_E_EXCEPTION); it frees
// the strings that came with it.
std::string exceptionText(EXCEPINFO& info) {
  // A server may put off filling in the strings until asked, so this has to run before the
  // description is read.
  if (info.pfnDeferredFillIn != nullptr) info.pfnDeferredFillIn(&info);
  std::string text;
  if (info.bstrDescription != nullptr) {
    text =
        text::toUTF8(std::wstring_view(info.bstrDescription, ::SysStringLen(info.bstrDescription)));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  // A server reports its fault in scode or in wCode and leaves the other 0.
  const HRESULT code = info.scode != 0 ? info.scode : static_cast<HRESULT>(info.wCode);
  text = text.empty() ? common::hresultText(code) : text + " (" + common::hresultText(code) + ")";
  ::SysFreeString(info.bstrSource);
  ::SysFreeString(info.bstrDescription);
  ::SysFreeString(info.bstrHelpFile);
  return text;
}

// Calls a method or reads a property by name, with text arguments in the
// order the method lists them.
std::expected<void, std::string> invoke(IDispatch* object, const wchar_t* name, WORD kind,
                                        std::initializer_list<BSTR> args, Variant& result) {
  const std::string label = text::toUTF8(name);
  DISPID id = 0;
  auto* names = const_cast<LPOLESTR>(name);
  // Late binding: the name is turned into a dispatch id on each call. The const_cast above only
  // suits the signature; the name is read, not written.
  HRESULT status = object->GetIDsOfNames(IID_NULL, &names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(status)) return std::unexpected(failure(label, status));
  // IDispatch takes the arguments last first.
  VARIANT values[4];
  UINT count = 0;
  // With {server, namespace}, values[0] gets the namespace and values[1] the server. The array
  // sets the limit of four; the callers here pass at most two.
  for (auto arg = std::rbegin(args); arg != std::rend(args) && count < 4; ++arg, ++count) {
    ::VariantInit(&values[count]);
    values[count].vt = VT_BSTR;
    // For that reason the values are not passed to VariantClear afterwards: it would free strings
    // that the Bstr objects free again.
    values[count].bstrVal = *arg;  // still owned by the caller's Bstr
  }
  DISPPARAMS params{count == 0 ? nullptr : values, nullptr, count, 0};
  EXCEPINFO fault{};
  UINT badArgument = 0;
  // Callers reuse one Variant for several calls. Invoke overwrites the result without freeing it,
  // so the earlier string or object is released first.
  result.clear();
  status = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result.get(), &fault,
                          &badArgument);
  // Tested before FAILED, which is also true for this code: the general branch would lose the
  // description and leak the strings in the fault record.
  if (status == DISP_E_EXCEPTION) return std::unexpected(label + ": " + exceptionText(fault));
  if (FAILED(status)) return std::unexpected(failure(label, status));
  return {};
}

std::expected<void, std::string> property(IDispatch* object, const wchar_t* name, Variant& result) {
  return invoke(object, name, DISPATCH_PROPERTYGET, {}, result);
}

// The object inside a variant, as the interface asked for.
template <class Interface>
std::expected<void, std::string> objectFrom(const Variant& value, REFIID id, std::string_view what,
                                            ComRef<Interface>& out) {
  // Borrowed from the variant, which keeps its own reference. QueryInterface adds a separate one
  // for `out`, so the variant may be cleared or refilled while `out` stays valid.
  IUnknown* object = nullptr;
  if (value.value().vt == VT_DISPATCH) object = value.value().pdispVal;
  if (value.value().vt == VT_UNKNOWN) object = value.value().punkVal;
  // Covers both a variant of another type and an object variant whose pointer is null.
  if (object == nullptr) return std::unexpected(std::string(what) + ": not an object");
  const HRESULT status = object->QueryInterface(id, out.put());
  if (FAILED(status)) return std::unexpected(failure(what, status));
  return {};
}

// Reads the four properties in turn through one Variant and stops at the first failure, so the
// caller gets a complete zone or an error.
std::expected<ThermalZone, std::string> zoneFrom(IDispatch* instance) {
  ThermalZone zone;
  Variant value;
  auto read = [&](const wchar_t* name, auto convert,
                  auto& field) -> std::expected<void, std::string> {
    if (auto got = property(instance, name, value); !got) return got;
    auto converted = convert(value.value());
    // The converters do not know the property's name, so it is added here: a string in
    // CurrentTemperature gives "CurrentTemperature: a value of variant type 8 where a number
    // belongs". Errors from property() already carry it.
    if (!converted) return std::unexpected(text::toUTF8(name) + ": " + converted.error());
    field = std::move(*converted);
    return {};
  };
  if (auto r = read(L"Active", truthFromVariant, zone.Active); !r)
    return std::unexpected(r.error());
  if (auto r = read(L"CriticalTripPoint", numberFromVariant, zone.CriticalTripPoint); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = read(L"CurrentTemperature", numberFromVariant, zone.CurrentTemperature); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = read(L"InstanceName", textFromVariant, zone.InstanceName); !r) {
    return std::unexpected(r.error());
  }
  return zone;
}

// WMI gives VT_NULL for a property without a value; VT_EMPTY is a variant never filled in.
bool isNull(const VARIANT& value) {
  return value.vt == VT_NULL || value.vt == VT_EMPTY;
}

std::string kindName(VARTYPE kind) {
  return "a value of variant type " + std::to_string(kind);
}

}  // namespace

std::expected<std::uint32_t, std::string> numberFromVariant(const VARIANT& value) {
  // One case per integer type a VARIANT can hold; they look alike because
  // each only names its own member.
  switch (value.vt) {
    case VT_NULL:
    case VT_EMPTY:
      // A property without a value counts as 0 and does not fail the zone.
      return 0;
    case VT_I1:
      return static_cast<std::uint32_t>(value.cVal);
    case VT_UI1:
      return value.bVal;
    case VT_I2:
      return static_cast<std::uint32_t>(value.iVal);
    case VT_UI2:
      return value.uiVal;
    case VT_I4:
      // Automation has WMI deliver unsigned 32-bit properties as VT_I4, so large ones arrive
      // negative. The cast restores them: -1 becomes 4294967295.
      return static_cast<std::uint32_t>(value.lVal);
    case VT_UI4:
      return value.ulVal;
    case VT_INT:
      return static_cast<std::uint32_t>(value.intVal);
    case VT_UINT:
      return value.uintVal;
    case VT_I8:
      // Only the low 32 bits are kept: 4294967297 becomes 1.
      return static_cast<std::uint32_t>(value.llVal);
    case VT_UI8:
      return static_cast<std::uint32_t>(value.ullVal);
    default:
      return std::unexpected(kindName(value.vt) + " where a number belongs");
  }
}

std::expected<bool, std::string> truthFromVariant(const VARIANT& value) {
  if (isNull(value)) return false;
  // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE.
  if (value.vt == VT_BOOL) return value.boolVal != VARIANT_FALSE;
  return std::unexpected(kindName(value.vt) + " where a truth value belongs");
}

std::expected<std::string, std::string> textFromVariant(const VARIANT& value) {
  if (isNull(value)) return std::string();
  if (value.vt == VT_BSTR) {
    // By convention a null BSTR means empty text.
    if (value.bstrVal == nullptr) return std::string();
    return text::toUTF8(std::wstring_view(value.bstrVal, ::SysStringLen(value.bstrVal)));
  }
  return std::unexpected(kindName(value.vt) + " where text belongs");
}

// Goes from locator to services to result set to enumerator, and from there to each instance. A
// failing step returns at once with its name in the message, and the guards release what was
// obtained. The calls block, and COM is set up for the calling thread alone, so this can run on a
// fresh thread.
std::expected<std::vector<ThermalZone>, std::string> queryThermalZones() {
  // Declared first, so that every reference below is released before COM
  // is uninitialised.
  const ComApartment apartment;
  if (FAILED(apartment.result()))
    return std::unexpected(failure("CoInitializeEx", apartment.result()));

  CLSID locatorClass{};
  HRESULT status = ::CLSIDFromProgID(L"WbemScripting.SWbemLocator", &locatorClass);
  if (FAILED(status)) return std::unexpected(failure("WbemScripting.SWbemLocator", status));
  ComRef<IUnknown> locatorObject;
  status = ::CoCreateInstance(locatorClass, nullptr,
                              CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                              IID_IUnknown, locatorObject.put());
  if (FAILED(status)) return std::unexpected(failure("CoCreateInstance", status));
  ComRef<IDispatch> locator;
  status = locatorObject->QueryInterface(IID_IDispatch, locator.put());
  if (FAILED(status)) return std::unexpected(failure("SWbemLocator IDispatch", status));

  // No server name: the local computer.
  const Bstr server(L""), wmiNamespace(L"root/wmi"), query(thermalZoneQuery);
  if (!server.get() || !wmiNamespace.get() || !query.get()) {
    return std::unexpected(failure("SysAllocString", E_OUTOFMEMORY));
  }
  // Carries each call's result in turn; objectFrom takes its own reference before the next invoke
  // clears it.
  Variant value;
  if (auto r = invoke(locator.get(), L"ConnectServer", DISPATCH_METHOD,
                      {server.get(), wmiNamespace.get()}, value);
      !r) {
    return std::unexpected(r.error());
  }
  ComRef<IDispatch> services;
  if (auto r = objectFrom(value, IID_IDispatch, "ConnectServer", services); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = invoke(services.get(), L"ExecQuery", DISPATCH_METHOD, {query.get()}, value); !r) {
    return std::unexpected(r.error());
  }
  ComRef<IDispatch> results;
  if (auto r = objectFrom(value, IID_IDispatch, "ExecQuery", results); !r) {
    return std::unexpected(r.error());
  }
  // Count is where WMI reports a refused query (access denied, no such
  // class), since ExecQuery itself returns at once.
  if (auto r = property(results.get(), L"Count", value); !r) return std::unexpected(r.error());
  const auto count = numberFromVariant(value.value());
  if (!count) return std::unexpected("Count: " + count.error());
  // The enumerator that script languages use for their for-each loops. It commonly arrives as
  // VT_UNKNOWN, not VT_DISPATCH, and objectFrom takes either.
  if (auto r = property(results.get(), L"_NewEnum", value); !r) return std::unexpected(r.error());
  ComRef<IEnumVARIANT> instances;
  if (auto r = objectFrom(value, IID_IEnumVARIANT, "_NewEnum", instances); !r) {
    return std::unexpected(r.error());
  }

  std::vector<ThermalZone> zones;
  // The count is only a hint for the allocation: 3 reserves 3, while 1000 reserves 256 and the
  // vector grows from there. The loop ends by the enumerator's word, not by this number.
  zones.reserve(*count < 256 ? *count : 256);
  for (;;) {
    // A new Variant each turn, since Next overwrites its target without releasing what was there.
    Variant item;
    ULONG fetched = 0;
    status = instances->Next(1, item.get(), &fetched);
    if (FAILED(status)) return std::unexpected(failure("Next", status));
    // S_FALSE is a success code meaning fewer items than asked for, so with one asked it marks the
    // end.
    if (status == S_FALSE || fetched == 0) break;
    ComRef<IDispatch> instance;
    if (auto r = objectFrom(item, IID_IDispatch, "instance", instance); !r) {
      return std::unexpected(r.error());
    }
    auto zone = zoneFrom(instance.get());
    // One unreadable zone fails the whole query, and the zones gathered so far are dropped.
    if (!zone) return std::unexpected(zone.error());
    zones.push_back(std::move(*zone));
  }
  // With no instances this is an empty list, which is a success and not an error.
  return zones;
}

}  // namespace cindra::hoststats
