// The shared entry-argument readers of src/bindings/args, on an embedded interpreter: each
// refusal carries the prefix or text its caller gives, so every module keeps its own texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "embedded_python.hpp"

using embedded_python::eval;
using embedded_python::refusal_text;

namespace {

// The text a binding raises for refusal `m`; "" for none.
std::string raised(const char* m) { return *m == '\0' ? "" : std::string("Exception: ") + m; }

// One row for both index readers. `refusal` is held without the "Exception: " that `raised` puts
// in front, and `value` is compared only when `refusal` is empty, so refusing rows just leave it
// at 0.
struct IndexCase {
  const char* prefix;
  const char* expr;
  const char* refusal;  // "" when the value is read
  std::int64_t value;
};

}  // namespace

// The prefix shows up in the boolean refusal alone. `True` under "rf host" raises "Exception: rf
// host: integers expected, not booleans", while `2**63` under the same prefix raises the
// interpreter's bare "Exception: int too big to convert".
TEST(BindingReaders, IndexRefusesBooleansWithThePrefixAndPassesConversionErrorsOn) {
  // The rows cover both ends of int64: -(2**63) is the lowest value read and 2**63 is one past the
  // highest. The numpy rows matter because neither type derives from Python's own: int32 must be
  // read as an integer although it is no `int`, and bool_ must be refused although it is no
  // `bool`.
  const IndexCase cases[] = {
      {"rf host", "7", "", 7},
      {"rf host", "-(2**63)", "", INT64_MIN},
      {"metrics host", "__import__('numpy').int32(-3)", "", -3},
      {"rf host", "True", "rf host: integers expected, not booleans", 0},
      {"metrics host", "False", "metrics host: integers expected, not booleans", 0},
      {"svm host", "__import__('numpy').bool_(1)", "svm host: integers expected, not booleans", 0},
      {"rf host", "1.0", "'float' object cannot be interpreted as an integer", 0},
      {"rf host", "'3'", "'str' object cannot be interpreted as an integer", 0},
      {"rf host", "2**63", "int too big to convert", 0},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.expr);
    PyObject* obj = eval(c.expr);
    // A failed evaluation ends the test here, before a null object can reach the readers or
    // PyTuple_Pack.
    ASSERT_NE(obj, nullptr);
    const deruzo::bindings::Readers readers{c.prefix};
    std::int64_t got = 0;
    EXPECT_EQ(refusal_text([&] { got = readers.int_no_bool(obj); }), raised(c.refusal));
    if (*c.refusal == '\0') {
      EXPECT_EQ(got, c.value);
    }
    // The tuple takes its own reference to `obj`, so both are released below. With None in slot 0,
    // a reader that ignored its index would get an object that is not an integer and fail the
    // comparison.
    PyObject* seq = PyTuple_Pack(2, Py_None, obj);
    got = 0;
    EXPECT_EQ(refusal_text([&] { got = readers.int_no_bool_item(seq, 1); }), raised(c.refusal));
    if (*c.refusal == '\0') {
      EXPECT_EQ(got, c.value);
    }
    Py_DECREF(seq);
    Py_DECREF(obj);
  }
}

// Covers the three ways to state a length rule: a ready CountRule, a count with names from which
// the text is built, and `entry_head`, which applies two rules after the arity.
TEST(BindingReaders, CountRulesAndTheEntryHeadRefuseInOrder) {
  using deruzo::bindings::CountRule;
  PyObject* four = eval("[1, 2, 3, 4]");
  PyObject* five = eval("(1, 2, 3, 4, 5)");
  struct Case {
    // The fields are the wanted count, the text, whether the actual length is appended to that
    // text (the rows without the flag do append it), and an alternative count that is accepted
    // too.
    CountRule rule;
    PyObject* seq;
    const char* refusal;
  };
  // The third row turns the appended length off, so its text ends as written. The rule 6 or 4
  // accepts the list of four through its alternative; the rule 6 or 9 matches neither count for
  // five items and appends the 5.
  const Case cases[] = {
      {{4, "f: params must contain 4 values, got "}, four, ""},
      {{5, "f: params must contain 5 values, got "}, four, "f: params must contain 5 values, got 4"},
      {{5, "f: expected 5 addresses and 3 scalars", false}, four, "f: expected 5 addresses and 3 scalars"},
      {{6, "f: params must contain 6 or 4 values, got ", true, 4}, four, ""},
      {{6, "f: params must contain 6 or 9 values, got ", true, 9}, five, "f: params must contain 6 or 9 values, got 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule.message));
    EXPECT_EQ(refusal_text([&] { deruzo::bindings::require_count(c.seq, c.rule); }), raised(c.refusal));
  }
  // Given a bare count, the text is assembled from the entry name, with "params" and "values" as
  // the default words; the next call replaces both words.
  EXPECT_EQ(refusal_text([&] { deruzo::bindings::require_count(four, 3, "g"); }),
            "Exception: g: params must contain 3 values, got 4");
  EXPECT_EQ(refusal_text([&] { deruzo::bindings::require_count(five, 2, "g", "addrs", "addresses"); }),
            "Exception: g: addrs must contain 2 addresses, got 5");
  // An int has no length, so the interpreter's own text comes out, without the "g: " prefix.
  PyObject* three = eval("3");
  EXPECT_EQ(refusal_text([&] { deruzo::bindings::require_count(three, 3, "g"); }),
            "Exception: object of type 'int' has no len()");
  Py_DECREF(three);

  // Arity first, then the addresses, then the parameters.
  PyObject* args[] = {four, five};
  const CountRule addrs{4, "h: addrs must contain 4 addresses, got "};
  const CountRule params{5, "h: params must contain 5 values, got "};
  // `args` holds two pointers while the count passed is 3, so the arity has to be refused before a
  // third one is read.
  EXPECT_EQ(refusal_text([&] { deruzo::bindings::entry_head(3, args, addrs, params); }),
            "Exception: TypeError: <dizu function>() takes 2 positional arguments but 3 were given");
  // Both rules fail here, 4 against 3 and 5 against 1. Getting the address text, and not "never",
  // proves that the addresses are judged first.
  EXPECT_EQ(refusal_text([&] {
              deruzo::bindings::entry_head(2, args, {3, "h: addrs, got "}, {1, "never"});
            }),
            "Exception: h: addrs, got 4");
  EXPECT_EQ(refusal_text([&] {
              deruzo::bindings::entry_head(2, args, addrs, {1, "h: params, got "});
            }),
            "Exception: h: params, got 5");
  // On success the return value is the length of the second sequence, the parameters: 5, not the 4
  // addresses.
  Py_ssize_t n = 0;
  EXPECT_EQ(refusal_text([&] { n = deruzo::bindings::entry_head(2, args, addrs, params); }), "");
  EXPECT_EQ(n, 5);
  Py_DECREF(four);
  Py_DECREF(five);
}

// Every length is taken before any is judged, so a sequence without len() later in the call
// is what refuses, even when an earlier length is already wrong.
TEST(BindingReaders, RequireCountsTakesEveryLengthThenJudgesThemTogether) {
  PyObject* four = eval("[1, 2, 3, 4]");
  PyObject* five = eval("(1, 2, 3, 4, 5)");
  PyObject* three = eval("[1, 2, 3]");
  PyObject* plain = eval("3");
  // A fixed text for the whole call: it names no argument and gets no length appended, so the
  // wrong-length rows share it.
  const char* message = "k: expected (4 or 5, 5) values";
  struct Case {
    const char* name;
    // Borrowed pointers; the test releases the objects after the loop. The vector's size is passed
    // as the argument count, which is how the last row, with one element, reaches the arity
    // refusal.
    std::vector<PyObject*> args;
    const char* refusal;
  };
  // In the {three, plain} row the length 3 already breaks the first rule, yet the len() failure of
  // the second argument is expected. Judging each length as it was taken would give `message`
  // instead.
  const Case cases[] = {
      {"both counts", {four, five}, ""},
      {"the alternative", {five, five}, ""},
      {"a wrong second length", {four, four}, message},
      {"a wrong first length", {five, four}, message},
      {"a failing len() after a wrong length", {three, plain}, "object of type 'int' has no len()"},
      {"the arity first", {four}, "TypeError: <dizu function>() missing 1 required positional argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Py_ssize_t> lengths;
    EXPECT_EQ(refusal_text([&] {
                // Each pair is a count and its alternative. The first argument may hold 4 or 5
                // items; the second must hold 5, since no length can equal -1.
                lengths = deruzo::bindings::require_counts(c.args.data(), static_cast<Py_ssize_t>(c.args.size()),
                                                           {{4, 5}, {5, -1}}, message);
              }),
              raised(c.refusal));
    if (*c.refusal == '\0') {
      // The lengths come back in argument order. The first is asked of the object again because 4
      // and 5 both pass; the second can only be 5.
      EXPECT_EQ(lengths, (std::vector<Py_ssize_t>{PyObject_Length(c.args[0]), 5}));
    }
  }
  Py_DECREF(plain);
  Py_DECREF(three);
  Py_DECREF(four);
  Py_DECREF(five);
}

// int() read as a Py_ssize_t: booleans, floats and digit strings convert as int() does; a
// value past the range passes the interpreter's own ssize_t text on, unlike int_truncating's.
TEST(BindingReaders, SsizeReadsIntAndPassesItsOwnOverflowTextOn) {
  // `error` holds the complete text with "Exception: " included, as it is compared directly and
  // not through `raised`.
  struct Case {
    const char* expr;
    const char* error;  // "" when the value is read
    std::int64_t value;
  };
  // Truncation goes toward zero, so -3.9 reads as -3 and not -4.
  const Case cases[] = {
      {"7", "", 7},
      {"True", "", 1},
      {"-3.9", "", -3},
      {"'12'", "", 12},
      {"-(2**63)", "", INT64_MIN},
      {"2**63", "Exception: Python int too large to convert to C ssize_t", 0},
      {"None", "Exception: int() argument must be a string, a bytes-like object or a real number, not 'NoneType'", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    PyObject* obj = eval(c.expr);
    ASSERT_NE(obj, nullptr);
    std::int64_t got = 0;
    EXPECT_EQ(refusal_text([&] { got = deruzo::bindings::ssize_truncating(obj); }), c.error);
    if (*c.error == '\0') {
      EXPECT_EQ(got, c.value);
    }
    // PyList_Append adds its own reference, so `obj` still has to be released at the end of the
    // round. The None in front again makes a wrong index visible.
    PyObject* seq = PyList_New(0);
    PyList_Append(seq, Py_None);
    PyList_Append(seq, obj);
    got = 0;
    EXPECT_EQ(refusal_text([&] { got = deruzo::bindings::ssize_truncating_item(seq, 1); }), c.error);
    if (*c.error == '\0') {
      EXPECT_EQ(got, c.value);
    }
    Py_DECREF(seq);
    Py_DECREF(obj);
  }
}

// The address reader: the integer rule first (a boolean refused with the module's prefix under
// no_bool, counted as 1 or 0 under the int() rules), then address 0 with the caller's text
// unless nulls are allowed; the item form reads seq[i] the same way.
TEST(BindingReaders, AddressReadsByItsIntegerRuleThenRefusesZeroWithTheCallersText) {
  using deruzo::bindings::AddressRule;
  using deruzo::bindings::IntRule;
  using deruzo::bindings::Nulls;
  const char* null = "m: null float32 buffer address";
  struct Case {
    const char* expr;
    // A rule given by its text alone refuses booleans and address 0, as the first rows show; the
    // conversion and the null policy are optional.
    AddressRule rule;
    const char* refusal;  // "" when the address is read
    std::int64_t value;
  };
  // The null test looks at the converted value and not at the object: under truncation 0.5 and
  // False both become 0 and get the null text, while 4096.7 becomes 4096 and is read. The two
  // truncating conversions differ in their overflow text for 2**63.
  const Case cases[] = {
      {"4096", {null}, "", 4096},
      {"0", {null}, null, 0},
      {"0", {null, IntRule::no_bool, Nulls::allowed}, "", 0},
      {"True", {null}, "m host: integers expected, not booleans", 0},
      {"False", {null}, "m host: integers expected, not booleans", 0},
      {"4096.0", {null}, "'float' object cannot be interpreted as an integer", 0},
      {"True", {null, IntRule::truncating}, "", 1},
      {"False", {null, IntRule::truncating}, null, 0},
      {"4096.7", {null, IntRule::truncating}, "", 4096},
      {"0.5", {null, IntRule::truncating}, null, 0},
      {"False", {null, IntRule::ssize_truncating, Nulls::allowed}, "", 0},
      {"2**63", {null, IntRule::truncating}, "int too big to convert", 0},
      {"2**63", {null, IntRule::ssize_truncating}, "Python int too large to convert to C ssize_t", 0},
      {"None", {null, IntRule::truncating},
       "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'", 0},
  };
  // The readers' prefix "m host" differs from the "m:" of the null text, so a refusal shows which
  // of the two sources it came from.
  const deruzo::bindings::Readers readers{"m host"};
  for (const Case& c : cases) {
    // The conversion is part of the trace because the same expression appears under several rules.
    SCOPED_TRACE(std::string(c.expr) + " rule " + std::to_string(static_cast<int>(c.rule.conversion)));
    PyObject* obj = eval(c.expr);
    ASSERT_NE(obj, nullptr);
    PyObject* seq = PyTuple_Pack(2, Py_None, obj);
    // Starts at -1 because 0 is a valid result when nulls are allowed; starting from 0, a reader
    // that stored nothing would pass those rows.
    std::int64_t got = -1;
    EXPECT_EQ(refusal_text([&] { got = readers.address(obj, c.rule); }), raised(c.refusal));
    if (*c.refusal == '\0') {
      EXPECT_EQ(got, c.value);
    }
    std::int64_t item = -1;
    EXPECT_EQ(refusal_text([&] { item = readers.address_item(seq, 1, c.rule); }), raised(c.refusal));
    if (*c.refusal == '\0') {
      EXPECT_EQ(item, c.value);
    }
    Py_DECREF(seq);
    Py_DECREF(obj);
  }
}
