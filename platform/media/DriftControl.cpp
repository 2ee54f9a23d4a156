/*
 * Restarts lead measurement; once engaged, the stretch resumes at the learned drift.
 */
#include "platform/media/DriftControl.h"

namespace Quolin::Proc {

void DriftControl::Restart()
{
    settled = 0;
    reference = 0;
    pieces = 0;
    smoothed = 0;
    stretch = engaged ? drift : 0;
}

}  // namespace Quolin::Proc
