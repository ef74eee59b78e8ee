#include "QuillmereCore/ReceiveBuffer.h"

#include <cstdint>
#include <gtest/gtest.h>

TEST(ReceiveBuffer, OnlyAShortRoundTripGetsABufferOfItsOwn) {
    const struct {
        std::uint32_t roundTripMicroseconds;
        long systemMaximum;
        int expected;
    } cases[] = {
        {42, 4194304, 4194304},    // a TCP handshake over loopback: 4 MiB
        {1644, 4194304, 4194304},  // an FTP command over loopback: 4 MiB
        {9000, 33554432, 4194304}, // a local network, a generous system: still 4 MiB
        {10000, 4194304, 0},       // a longer round trip: the kernel's sizing
        {50000, 33554432, 0},
        {1644, 212992, 0}, // a system that allows less than 4 MiB (Debian's default)
        {0, 4194304, 0},   // unknown round trip
        {1644, 0, 0},      // unknown maximum
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(quillmere_short_link_receive_buffer(testCase.roundTripMicroseconds, testCase.systemMaximum),
                  testCase.expected)
            << testCase.roundTripMicroseconds << " us, maximum " << testCase.systemMaximum;
    }
}
