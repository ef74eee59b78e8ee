#pragma once

#include "QuillmereCore/ConnectionProfile.h"
#include "QuillmereCore/UUID.h"

namespace quillmere::testing {

// A saved connection to the fake server the widget tests browse: fresh ids, a home folder to open.
inline ConnectionProfile fakeServerProfile() {
    ConnectionProfile profile;
    profile.id = UUID::random();
    profile.name = "Fake";
    profile.host = "fake.example";
    profile.username = "me";
    profile.credentialID = UUID::random();
    profile.defaultRemoteDirectory = "/home/me";
    return profile;
}

} // namespace quillmere::testing
