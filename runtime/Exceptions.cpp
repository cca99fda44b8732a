/*
 * Builds failures that hold their message both as QString and as std::string, and reads the
 * message back out of an exception_ptr of any type.
 */
#include "runtime/Exceptions.h"

Exception::Exception(QString message)
    : FMessage(std::move(message))
    , FWhat(FMessage.toStdString())
{ }

QString ExceptionMessage(std::exception_ptr failure)
{
    // Rethrowing is how the type behind the pointer is found, so failure must not be null; the
    // derived Exception has to be caught before std::exception.
    try {
        std::rethrow_exception(failure);
    } catch (const Exception& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("Unknown failure");
    }
}

EAbort::EAbort()
    : Exception(QStringLiteral("Operation aborted"))
{ }
