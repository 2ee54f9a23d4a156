#pragma once
// CoreManager: the media framework's entry point, one per process. It hands out the codec,
// muxer and filter factories, and routes FFmpeg's log to glog (FFmpegLog.h) from the first
// call of Instance on.
//
//   auto codecs = CoreManager::Instance().GetCodecFactory();
//   auto muxer = CoreManager::Instance().GetMuxerFactory()->CreateMuxer(formatFile, output);
//
// Threads: Instance and the getters may be called from any thread; the factories are
// thread-safe.

#include <boost/intrusive_ptr.hpp>

#include "platform/media/ICodecFactory.h"
#include "platform/media/IFilterFactory.h"
#include "platform/media/IMuxer.h"

namespace Quolin::Proc {

class CoreManager {
public:
    static CoreManager& Instance();

    boost::intrusive_ptr<ICodecFactory> GetCodecFactory() const { return codecFactory; }
    boost::intrusive_ptr<IMuxerFactory> GetMuxerFactory() const { return muxerFactory; }
    boost::intrusive_ptr<IFilterFactory> GetFilterFactory() const { return filterFactory; }

    CoreManager(const CoreManager&) = delete;
    CoreManager& operator=(const CoreManager&) = delete;

private:
    CoreManager();
    ~CoreManager() = default;

    const boost::intrusive_ptr<ICodecFactory> codecFactory;
    const boost::intrusive_ptr<IMuxerFactory> muxerFactory;
    const boost::intrusive_ptr<IFilterFactory> filterFactory;
};

}  // namespace Quolin::Proc
