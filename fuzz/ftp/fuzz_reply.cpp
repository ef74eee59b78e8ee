// Control-connection reply texts: final reply lines, SIZE, MDTM, FEAT, PWD and MLST replies.
#include "FuzzSupport.h"
#include "QuillmereFTPS/FTPFactLineParser.h"
#include "QuillmereFTPS/FTPReplyParser.h"

#include <cstdint>
#include <string>

using namespace quillmere;

// Hands the same bytes to each parser as a whole reply text. Inside a try block a parser may
// refuse them with a RemoteError that checkParserError accepts; any other exception leaves this
// function and ends the run as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // No try block surrounds this call or parseFeatureReply below, so a throw from either, even a
    // RemoteError, counts as a failure.
    for (const FTPReplyLine& reply : finalReplyLines(text)) {
        fuzz::check(reply.code >= 0 && reply.code <= 999, "reply code out of range");
        fuzz::check(reply.text.find("\r\n") == std::string::npos, "reply text spans lines");
        // The values are dropped, as only the way of refusing is tested here. Separate try blocks
        // let the MDTM parser run on a line that the SIZE parser has refused.
        try {
            (void)parseSizeReply(reply.text);
        } catch (const RemoteError& error) {
            fuzz::checkParserError(error);
        }
        try {
            (void)parseModificationTimeReply(reply.text);
        } catch (const RemoteError& error) {
            fuzz::checkParserError(error);
        }
    }

    if (const auto features = parseFeatureReply(text)) {
        for (const std::string& feature : *features) {
            fuzz::check(!feature.empty(), "empty feature name");
            fuzz::check(feature.find(' ') == std::string::npos, "feature name with a space");
        }
    }

    try {
        const std::string path = parseWorkingDirectoryReply(text);
        fuzz::check(!path.empty() && path.front() == '/', "working directory not absolute");
        fuzz::check(!fuzz::holdsLineBreakOrNUL(path), "working directory with a line break");
    } catch (const RemoteError& error) {
        fuzz::checkParserError(error);
    }

    // Whatever name the reply carries, the entry must come back with the path that was asked for,
    // be it the root or a file.
    for (const std::string_view requested : {std::string_view("/"), std::string_view("/pub/a.txt")}) {
        try {
            const RemoteEntry entry = parseMLSTReply(text, requested);
            fuzz::checkEntry(entry);
            fuzz::check(entry.path == requested, "MLST entry not at the requested path");
            fuzz::check(!entry.dateIsApproximate, "MLST date marked approximate");
        } catch (const RemoteError& error) {
            fuzz::checkParserError(error);
        }
    }
    return 0;
}
