#include "CaptureUtil/CaptureStream/CaptureStreamSimple.h"

namespace Quolin::Grabix {

template <class T>
boost::intrusive_ptr<CaptureStreamSimple<T>> CaptureStreamSimple<T>::Create(const boost::intrusive_ptr<T>& stream)
{
    return new CaptureStreamSimple<T>(stream);
}

template <class T>
CaptureStreamSimple<T>::CaptureStreamSimple(const boost::intrusive_ptr<T>& stream) : wrapped(stream)
{
}

template <class T>
void CaptureStreamSimple<T>::SetTimeShift(const boost::intrusive_ptr<TimeShift>&)
{
}

template <class T>
boost::intrusive_ptr<typename CaptureStreamSimple<T>::D> CaptureStreamSimple<T>::GetData()
{
    return wrapped ? wrapped->GetData() : nullptr;
}

template <class T>
boost::intrusive_ptr<typename CaptureStreamSimple<T>::F> CaptureStreamSimple<T>::GetFormatCodec()
{
    return wrapped ? wrapped->GetFormatCodec() : nullptr;
}

template <class T>
void CaptureStreamSimple<T>::StreamOp0(long long value)
{
    if (wrapped) wrapped->StreamOp0(value);
}

template <class T>
Core::Property CaptureStreamSimple<T>::StreamOp1()
{
    return wrapped ? wrapped->StreamOp1() : Core::Property(std::string());
}

template <class T>
long long CaptureStreamSimple<T>::GetDuration()
{
    return wrapped ? wrapped->GetDuration() : 0;
}

template <class T>
long long CaptureStreamSimple<T>::GetPosition()
{
    return wrapped ? wrapped->GetPosition() : 0;
}

template <class T>
boost::intrusive_ptr<Proc::IData> CaptureStreamSimple<T>::GetDataBase()
{
    return wrapped ? wrapped->GetDataBase() : nullptr;
}

template <class T>
void CaptureStreamSimple<T>::StreamOp5(long long value, boost::intrusive_ptr<Core::IRefCountable> object)
{
    if (wrapped) wrapped->StreamOp5(value, object);
}

template <class T>
void CaptureStreamSimple<T>::StreamOp6()
{
    if (wrapped) wrapped->StreamOp6();
}

template <class T>
bool CaptureStreamSimple<T>::StreamOp7()
{
    return wrapped ? wrapped->StreamOp7() : false;
}

template <class T>
Core::Property CaptureStreamSimple<T>::StreamOp9()
{
    return wrapped ? wrapped->StreamOp9() : Core::Property(std::string());
}

template <class T>
void CaptureStreamSimple<T>::Terminate()
{
    if (wrapped) wrapped->Terminate();
}

template <class T>
bool CaptureStreamSimple<T>::IsTerminated()
{
    return wrapped ? wrapped->IsTerminated() : true;
}

template <class T>
void CaptureStreamSimple<T>::StreamOp12()
{
    if (wrapped) wrapped->StreamOp12();
}

template <class T>
void CaptureStreamSimple<T>::StreamOp13(long long value)
{
    if (wrapped) wrapped->StreamOp13(value);
}

template class CaptureStreamSimple<Proc::IStreamAudio>;
template class CaptureStreamSimple<Proc::IStreamVideo>;

}  // namespace Quolin::Grabix
