#include "Exceptions.h"

Exception::Exception(QString message)
    : FMessage(std::move(message))
    , FWhat(FMessage.toStdString())
{ }

EAbort::EAbort()
    : Exception(QStringLiteral("Operation aborted"))
{ }
