/*
 * Builds the factories on the first call of Instance and keeps them in a function-local static,
 * whose initialisation C++ makes safe across threads.
 */
#include "platform/media/CoreManager.h"

#include "platform/media/CodecFactory.h"
#include "platform/media/FFmpegLog.h"
#include "platform/media/MuxerFactory.h"

namespace Quolin::Proc {

CoreManager& CoreManager::Instance()
{
    static CoreManager instance;
    return instance;
}

CoreManager::CoreManager()
    : codecFactory(CreateCodecFactory()), muxerFactory(CreateMuxerFactory()), filterFactory(CreateFilterFactory())
{
    RouteFFmpegLogToGlog();
}

}  // namespace Quolin::Proc
