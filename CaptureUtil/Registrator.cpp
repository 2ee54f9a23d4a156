/*
 * Gives the host's registry one ready-made device listener and two factories, so registering by
 * itself creates no device monitor and no capture session.
 */
#include "CaptureUtil/Registrator.h"

#include "CaptureUtil/CaptureSession/CaptureSession.h"
#include "CaptureUtil/DeviceListener/DeviceListener.h"
#include "CaptureUtil/DeviceMonitor/DeviceMonitor.h"

extern "C" void Registrator(Quolin::Grabix::ICaptureRegistry* registry)
{
    using namespace Quolin::Grabix;
    registry->RegisterDeviceListener(CreateDeviceListener());
    registry->RegisterDeviceMonitorFactory(DeviceMonitorFactory(&CreateDeviceMonitor));
    registry->RegisterCaptureSessionFactory(CaptureSessionFactory(&CreateCaptureSession));
}
