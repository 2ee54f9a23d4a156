#pragma once
// IFormatFile: what kind of file a muxer makes, named by its container format.
//
//   auto formatFile = IFormatFile::Create();
//   formatFile->SetFormatName(FORMAT_MATROSKA);
//
// Threads: set up by one thread, read-only once handed to a muxer.

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"

namespace Quolin::Proc {

class QUOLIN_INTERFACE IFormatFile : public virtual Core::IRefCountable {
public:
    // A description with no format named yet.
    static boost::intrusive_ptr<IFormatFile> Create();

    // One of the FORMAT_* names (MediaIds.h) or any other libavformat muxer name.
    virtual void SetFormatName(const std::string& formatName) = 0;
    virtual std::string GetFormatName() const = 0;

protected:
    ~IFormatFile() override = default;
};

}  // namespace Quolin::Proc
