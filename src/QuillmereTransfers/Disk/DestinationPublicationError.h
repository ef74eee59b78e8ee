#pragma once

#include "QuillmereCore/DiagnosticError.h"

#include <cstdint>
#include <exception>
#include <string>

namespace quillmere {

// Why an item could not be moved into, or named in, a destination folder.
class DestinationPublicationError : public std::exception, public DiagnosticError {
public:
    enum class Case {
        posix,           // the rename failed with errorNumber()
        invalidFileName, // empty, "." or "..", holds "/" or NUL, or is not UTF-8
        fileNameTooLong, // more than the byte limit of a file name
        invalidLocation, // not a file URL, or a candidate is the source itself
        suffixExhausted, // every numbered variant is taken
        nameRefused,     // the folder's file system refused to store the name (errorNumber() says how)
    };

    explicit DestinationPublicationError(Case errorCase);
    static DestinationPublicationError posix(std::int32_t errorNumber);
    // The disk refused the item's name `name` with `errorNumber` (LocalFolder::refusesName); the message
    // names the item.
    static DestinationPublicationError nameRefused(const std::string& name, std::int32_t errorNumber);

    // The same error, its message naming the item by its server path, or by the server folder that holds it
    // where the path is no text that can be shown. Equality and the diagnostic text leave both out.
    DestinationPublicationError forItem(const std::string& remotePath, const std::string& remoteFolder) const;

    Case errorCase() const { return case_; }
    // The error number of a posix failure or a refused name; 0 for the other cases.
    std::int32_t errorNumber() const { return errorNumber_; }

    // The user message.
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    std::string diagnosticText() const override;

    friend bool operator==(const DestinationPublicationError& a, const DestinationPublicationError& b) {
        return a.case_ == b.case_ && a.errorNumber_ == b.errorNumber_;
    }

private:
    DestinationPublicationError(Case errorCase, std::int32_t errorNumber);

    Case case_;
    std::int32_t errorNumber_;
    std::string message_;
};

} // namespace quillmere
