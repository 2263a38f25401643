#pragma once
// Opaque handle types: interpreter objects that own one C++ value between calls. A type
// is made once at module init from a PyType_Spec (new, init, dealloc and repr
// slots; no flags, methods or attributes) and recorded under its identity text, through
// which bindings make handles and check the handles they are given.
#include <new>
#include <string>
#include <utility>

#include "bindings/args.hpp"

namespace deruzo::bindings {

// The type object recorded under `identity` (null before init recorded it).
PyObject* recorded_type(const std::string& identity);
void record_type(const std::string& identity, PyObject* type);

struct HandleNames {
  const char* python_name;    // "_BpeHandle"
  const char* identity;       // "deruzo_tokens.BpeHandle"
  const char* repr_word;      // "loaded"
  const char* absent;         // refusal when the value holds nothing
};

// Handle type over `Value`, which answers `bool present() const`.
template <class Value>
class HandleType {
 public:
  struct Object {
    PyObject_HEAD
    alignas(Value) unsigned char storage[sizeof(Value)];
    bool initialised;
    Value& value() { return *std::launder(reinterpret_cast<Value*>(storage)); }
  };

  // A held reference to a checked handle argument and its value.
  class Ref {
   public:
    explicit Ref(PyObject* obj) : obj_(obj) { Py_INCREF(obj_); }
    ~Ref() { Py_DECREF(obj_); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    const Value& operator*() const { return reinterpret_cast<Object*>(obj_)->value(); }
    const Value* operator->() const { return &**this; }

   private:
    PyObject* obj_;
  };

  explicit constexpr HandleType(HandleNames names) : names_(names) {}

  // Creates the type, records it and adds it to the module; false with an error pending.
  bool add_to(PyObject* module) const {
    static PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
                                  {Py_tp_init, reinterpret_cast<void*>(&init)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
                                  {Py_tp_repr, reinterpret_cast<void*>(&repr)},
                                  {0, nullptr}};
    // "<module>.<name>": __name__ is the Python name and __module__ the module.
    static const std::string qualified = std::string(PyModule_GetName(module)) + "." + names_.python_name;
    static PyType_Spec spec{qualified.c_str(), static_cast<int>(sizeof(Object)), 0, Py_TPFLAGS_DEFAULT, slots};
    self() = this;
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) return false;
    record_type(names_.identity, type);
    return PyModule_AddObjectRef(module, names_.python_name, type) == 0;
  }

  // The checked handle argument: exactly this type and initialised, else "TypeError:
  // expected Dizu '<identity>' type value, got '<type name>'"; then a present value, else
  // the type's absent text.
  Ref get(PyObject* obj) const {
    auto* h = reinterpret_cast<Object*>(obj);
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) != recorded_type(names_.identity) || !h->initialised) {
      throw Refusal(std::string("TypeError: expected Dizu '") + names_.identity + "' type value, got '" +
                    class_name(obj) + "'");
    }
    if (!h->value().present()) throw Refusal(names_.absent);
    return Ref(obj);
  }

  // A new handle owning `value`; "Allocation of Python object failed." when none can be made.
  PyObject* make(Value&& value) const {
    auto* type = reinterpret_cast<PyTypeObject*>(recorded_type(names_.identity));
    PyObject* obj = type ? type->tp_alloc(type, 0) : nullptr;
    if (obj == nullptr) {
      PyErr_Clear();
      throw Refusal("Allocation of Python object failed.");
    }
    auto* h = reinterpret_cast<Object*>(obj);
    new (h->storage) Value(std::move(value));
    h->initialised = true;
    return obj;
  }

 private:
  static const HandleType*& self() {
    static const HandleType* instance = nullptr;
    return instance;
  }
  static int init(PyObject* obj, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", Py_TYPE(obj)->tp_name);
    return -1;
  }
  static void dealloc(PyObject* obj) {
    auto* h = reinterpret_cast<Object*>(obj);
    if (h->initialised) h->value().~Value();
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
  }
  static PyObject* repr(PyObject* obj) {
    auto* h = reinterpret_cast<Object*>(obj);
    const HandleNames& n = self()->names_;
    std::string text = h->initialised ? std::string(n.python_name) + "(" + n.repr_word + "=" +
                                            (h->value().present() ? "True" : "False") + ")"
                                      : std::string("<uninitialized ") + n.identity + ">";
    return new_str(text.c_str());
  }

  HandleNames names_;
};

}  // namespace deruzo::bindings
