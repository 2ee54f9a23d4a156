#pragma once

#include "platform/foundation/IRefCountable.h"

namespace Quolin::Proc {

// Makes the effects a session may apply to what it captures. Carried, never called, by
// the capture library.
class QUOLIN_INTERFACE IEffectFactory : public virtual Core::IRefCountable {
protected:
    ~IEffectFactory() override = default;
};

}  // namespace Quolin::Proc
