// A drop target that speaks the direct-save protocol over XDND, for tests under Xvfb.
//
//   xds-drop-target (--xds | --uri-only) --window X,Y,W,H --from X,Y --folder DIR [--name NAME] [--host HOST]
//
// Shows an XdndAware window at X,Y, then drags with the XTest pointer: presses the first button at --from (a
// row of the window under test), moves onto its own window and releases there. With --xds it accepts an
// offer that lists XdndDirectSave0; on the drop it reads the proposed name from the source's property,
// writes "file://HOST/DIR/NAME" (percent-encoded; NAME defaults to the proposed one) in its place, asks for
// the XdndSelection as XdndDirectSave0 and reads the one-byte reply. With --uri-only it accepts only
// text/uri-list. Prints "ready" once its window is shown, then one JSON line:
//   {"accepted":true,"proposed":"a.txt","uri":"file:///tmp/a.txt","reply":"S","replyMs":3.2}
// Exits 0 when it printed its line, 2 when the protocol did not get that far in time.

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    bool xds = false;
    int x = 0, y = 0, width = 200, height = 200;
    int fromX = 0, fromY = 0;
    std::string folder;
    std::string name;
    std::string host;
};

// Set by main() before the helpers that read them are called: atom() needs the connection,
// pointer() the root window too, and send() puts `window` into each message.
xcb_connection_t* connection = nullptr;
xcb_window_t window = 0;
xcb_window_t root = 0;

// XCB hands out replies allocated with malloc, and the caller has to free them.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The 0 asks the server to create the atom if no client has used the name yet, so the result does
// not depend on whether the source started first. Each call waits for a round trip.
xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr),
        &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// An absent property gives nullopt, and one that exists but is empty gives an empty string. The
// length is counted in units of four bytes, so 1 << 20 allows up to 4 MiB. The property is read
// without being deleted.
std::optional<std::string> property(xcb_window_t owner, xcb_atom_t name, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, owner, name, type, 0, 1 << 20),
                               nullptr),
        &std::free);
    if (!reply || reply->type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(data, xcb_get_property_value_length(reply.get()));
}

std::vector<xcb_atom_t> atomsOf(xcb_window_t owner, xcb_atom_t name) {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, owner, name, XCB_ATOM_ATOM, 0, 1024), nullptr),
        &std::free);
    if (!reply) {
        return {};
    }
    const auto* data = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    // The value's length is in bytes and an atom takes four, so 12 bytes make three atoms.
    return std::vector<xcb_atom_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
}

// In XDND a target's messages to the source carry the target's own window in the first field, so
// the parameters fill the four after it. With an empty event mask the server delivers the event to
// the client that created `to`.
void send(xcb_window_t to, xcb_atom_t type, std::uint32_t l1, std::uint32_t l2, std::uint32_t l3 = 0,
          std::uint32_t l4 = 0) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = to;
    message.type = type;
    message.data.data32[0] = window;
    message.data.data32[1] = l1;
    message.data.data32[2] = l2;
    message.data.data32[3] = l3;
    message.data.data32[4] = l4;
    xcb_send_event(connection, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
}

// The detail is button 1 for a press or release. For a motion it is 0, which makes the coordinates
// absolute; they matter only there, so presses and releases leave them out.
void pointer(std::uint8_t type, int x = 0, int y = 0) {
    xcb_test_fake_input(connection, type, type == XCB_MOTION_NOTIFY ? 0 : 1, XCB_CURRENT_TIME,
                        type == XCB_MOTION_NOTIFY ? root : XCB_NONE, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), 0);
    xcb_flush(connection);
}

// Works on bytes, so a character outside ASCII becomes one escape for each of its UTF-8 bytes.
// Slashes stay, as the argument is a whole path. A space, 0x20, gives the digits 2 and 0: "a
// b.txt" becomes "a%20b.txt".
std::string percentEncoded(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~", c) != nullptr) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable. The bytes are taken as
// unsigned, or these would compare as less than 0x20 where char is signed.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool parsePair(const char* text, int& a, int& b) {
    return std::sscanf(text, "%d,%d", &a, &b) == 2;
}

// An option that takes a value also steps over it, so the value is not read as an option itself.
// Unknown arguments are ignored, the later of --xds and --uri-only wins, and without either only
// text/uri-list is accepted.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--xds") {
            options.xds = true;
        } else if (arg == "--uri-only") {
            options.xds = false;
        } else if (arg == "--window") {
            std::sscanf(value, "%d,%d,%d,%d", &options.x, &options.y, &options.width, &options.height);
            ++i;
        } else if (arg == "--from") {
            parsePair(value, options.fromX, options.fromY);
            ++i;
        } else if (arg == "--folder") {
            options.folder = value;
            ++i;
        } else if (arg == "--name") {
            options.name = value;
            ++i;
        } else if (arg == "--host") {
            options.host = value;
            ++i;
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    connection = xcb_connect(nullptr, nullptr);
    // xcb_connect() returns a connection object even when it fails, so the error has to be asked
    // for.
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "xds-drop-target: no display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    root = screen->root;
    const xcb_atom_t xdndAware = atom("XdndAware");
    const xcb_atom_t xdndEnter = atom("XdndEnter");
    const xcb_atom_t xdndPosition = atom("XdndPosition");
    const xcb_atom_t xdndStatus = atom("XdndStatus");
    const xcb_atom_t xdndLeave = atom("XdndLeave");
    const xcb_atom_t xdndDrop = atom("XdndDrop");
    const xcb_atom_t xdndFinished = atom("XdndFinished");
    const xcb_atom_t xdndTypeList = atom("XdndTypeList");
    const xcb_atom_t xdndActionCopy = atom("XdndActionCopy");
    const xcb_atom_t xdndSelection = atom("XdndSelection");
    const xcb_atom_t directSave = atom("XdndDirectSave0");
    const xcb_atom_t textPlain = atom("text/plain");
    const xcb_atom_t uriList = atom("text/uri-list");

    window = xcb_generate_id(connection);
    // The values must stand in the order of the mask's bits, from low to high: background,
    // override-redirect, events. Override-redirect keeps a window manager from moving the window,
    // and the drag below relies on it being exactly where the options put it.
    const std::uint32_t values[] = {screen->white_pixel, 1,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                        XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, static_cast<std::int16_t>(options.x),
                      static_cast<std::int16_t>(options.y), static_cast<std::uint16_t>(options.width),
                      static_cast<std::uint16_t>(options.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
                      values);
    // A drag source looks for XdndAware on the window under the pointer and takes the protocol
    // version from it, so it is set before the window is mapped.
    const std::uint32_t version = 5;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, xdndAware, XCB_ATOM_ATOM, 32, 1, &version);
    const char title[] = "xds-drop-target";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof title - 1, title);
    xcb_map_window(connection, window);
    xcb_flush(connection);
    for (bool mapped = false; !mapped;) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_wait_for_event(connection),
                                                                         &std::free);
        if (!event) {
            return 1;
        }
        // The top bit only marks events that another client sent, so it is masked off before
        // comparing types.
        mapped =
            (event->response_type & 0x7f) == XCB_MAP_NOTIFY || (event->response_type & 0x7f) == XCB_EXPOSE;
    }
    std::printf("ready\n");
    // Output to a pipe is buffered, so without the flush a test waiting for "ready" would not see
    // it until the program ends.
    std::fflush(stdout);

    // State of the drag as the target sees it.
    xcb_window_t source = XCB_NONE;
    bool offered = false; // the source offers a type this target takes
    bool statusSent = false;
    bool dropped = false;
    bool left = false;
    std::uint32_t dropTime = XCB_CURRENT_TIME;
    std::string proposed, uri, reply;
    // Stays -1 in the printed line when no answer to the selection request came.
    double replyMs = -1;
    Clock::time_point asked;
    bool askedSelection = false;
    bool answered = false;

    // Runs only from pump(), so the flags above change only while the drag is being pumped. A drop
    // that is carried through arrives as XdndEnter, XdndPosition, XdndDrop and then the
    // SelectionNotify for the request made on the drop.
    auto handle = [&](xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_CLIENT_MESSAGE) {
            auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            if (message->type == xdndEnter) {
                source = message->data.data32[0];
                std::vector<xcb_atom_t> types;
                // The lowest bit says that the source offers more than three types and lists them
                // in its XdndTypeList property. Otherwise up to three stand in the message itself,
                // with unused places set to None.
                if (message->data.data32[1] & 1) {
                    types = atomsOf(source, xdndTypeList);
                } else {
                    for (int i = 2; i < 5; ++i) {
                        if (message->data.data32[i] != XCB_ATOM_NONE) {
                            types.push_back(message->data.data32[i]);
                        }
                    }
                }
                offered = false;
                for (const xcb_atom_t offeredType : types) {
                    offered = offered || offeredType == (options.xds ? directSave : uriList);
                }
            } else if (message->type == xdndPosition) {
                // The source waits for a status before it sends its next position, so each one is
                // answered, refusals included. The zeros are an empty rectangle, which leaves no
                // area where the source may stop sending positions.
                send(source, xdndStatus, offered ? 1 : 0, 0, 0,
                     offered ? xdndActionCopy : static_cast<xcb_atom_t>(XCB_ATOM_NONE));
                statusSent = true;
            } else if (message->type == xdndLeave) {
                left = true;
            } else if (message->type == xdndDrop) {
                dropped = true;
                dropTime = message->data.data32[2];
                // Has to be read first, as the URI written below replaces the proposed name in the
                // same property.
                proposed = property(source, directSave, textPlain).value_or("");
                const std::string name = options.name.empty() ? proposed : options.name;
                uri = "file://" + options.host + percentEncoded(options.folder + "/" + name);
                xcb_change_property(connection, XCB_PROP_MODE_REPLACE, source, directSave, textPlain, 8,
                                    static_cast<std::uint32_t>(uri.size()), uri.data());
                asked = Clock::now();
                // Must follow the property change: the source looks up the URI when this request
                // reaches it, and the server handles one client's requests in order. The drop's
                // own timestamp goes with it, and the source puts its reply into the
                // XdndDirectSave0 property of this window.
                xcb_convert_selection(connection, window, xdndSelection, directSave, directSave, dropTime);
                xcb_flush(connection);
                askedSelection = true;
            }
        } else if (type == XCB_SELECTION_NOTIFY) {
            auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
            // Taken before the reply is fetched, so that round trip does not count towards the
            // time.
            replyMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            // None means that the source refused the conversion; `reply` then stays empty, but the
            // request still counts as answered.
            if (notify->property != XCB_ATOM_NONE) {
                reply = property(window, notify->property, XCB_GET_PROPERTY_TYPE_ANY).value_or("");
            }
            answered = true;
            // Tells the source that the drag is over. Only "S" is reported as a success with the
            // copy action; another reply or none gives 0 and no action.
            send(source, xdndFinished, reply == "S" ? 1 : 0,
                 reply == "S" ? xdndActionCopy : static_cast<xcb_atom_t>(XCB_ATOM_NONE));
        }
    };
    // Polls instead of blocking, so it ends on time even when no events come. Queued events are
    // handled at least once, however short the span, and each has to be freed here.
    auto pump = [&](std::chrono::milliseconds span) {
        const auto until = Clock::now() + span;
        do {
            while (auto* event = xcb_poll_for_event(connection)) {
                handle(event);
                std::free(event);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (Clock::now() < until);
    };

    // Press on the row and move past the drag distance, then over to this window.
    pointer(XCB_MOTION_NOTIFY, options.fromX, options.fromY);
    pump(std::chrono::milliseconds(150));
    pointer(XCB_BUTTON_PRESS);
    pump(std::chrono::milliseconds(150));
    const int toX = options.x + options.width / 2;
    const int toY = options.y + options.height / 2;
    constexpr int steps = 20;
    for (int step = 1; step <= steps; ++step) {
        // Multiplying before dividing keeps the integer steps even: from 10 to 110 the first is 10
        // + 100 * 1 / 20 = 15, and the last lands exactly on the target. Pumping after each step
        // lets this window answer the source while the pointer moves.
        pointer(XCB_MOTION_NOTIFY, options.fromX + (toX - options.fromX) * step / steps,
                options.fromY + (toY - options.fromY) * step / steps);
        pump(std::chrono::milliseconds(40));
    }
    // Wiggle until the source has heard this window's answer, then let go.
    for (int wiggle = 0; wiggle < 100 && !statusSent; ++wiggle) {
        // Alternates between two neighbouring points, since a move to the same place would give
        // the source no motion to react to. Gives up after 100 rounds of 50 ms, about five
        // seconds.
        pointer(XCB_MOTION_NOTIFY, toX + (wiggle % 2), toY);
        pump(std::chrono::milliseconds(50));
    }
    pointer(XCB_MOTION_NOTIFY, toX + 1, toY + 1);
    pump(std::chrono::milliseconds(100));
    pointer(XCB_BUTTON_RELEASE);

    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Ends early once the source has replied, the drag has left, or the offer was refused and no
    // drop came.
    while (Clock::now() < deadline && !answered && !left && !(statusSent && !offered && !dropped)) {
        pump(std::chrono::milliseconds(20));
    }
    // A refused offer ends with XdndLeave; give it a moment to arrive.
    if (!dropped) {
        pump(std::chrono::milliseconds(300));
    }
    // Says only that the drop's request was answered. A source that replied with an error still
    // counts as accepted here, so a test has to look at "reply" as well.
    const bool accepted = dropped && (!askedSelection || answered);
    std::printf("{\"accepted\":%s,\"offered\":%s,\"dropped\":%s,\"proposed\":%s,\"uri\":%s,\"reply\":%s,"
                "\"replyMs\":%.1f}\n",
                accepted ? "true" : "false", offered ? "true" : "false", dropped ? "true" : "false",
                jsonString(proposed).c_str(), jsonString(uri).c_str(), jsonString(reply).c_str(), replyMs);
    std::fflush(stdout);
    xcb_disconnect(connection);
    // 2 means that a drop got no answer to its request, or that no position ever reached this
    // window. A refused offer is a proper outcome and gives 0.
    return (dropped && !answered && askedSelection) || !statusSent ? 2 : 0;
}
