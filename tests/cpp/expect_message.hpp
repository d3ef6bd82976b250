#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

// Expects `call` to throw std::runtime_error with exactly `message`.
template <typename Call>
void expect_message(Call call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}
