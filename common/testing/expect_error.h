// Test support: checks that an action throws the expected error with exactly
// the expected message.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>

#include "common/errors.h"

namespace vantor::common::testing {

// An error of type E (or one derived from it).
template <typename E, typename F>
void expect_error(F&& action, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "expected an error: " << message;
  } catch (const E& error) {
    EXPECT_EQ(std::string(error.what()), message);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "other error: " << typeid(error).name() << ": " << error.what();
  }
}

// An IoError with the error number `code`.
template <typename F>
void expect_io_error(F&& action, int code, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no IoError";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code().value(), code);
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace vantor::common::testing
