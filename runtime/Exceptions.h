#pragma once

#include <QString>
#include <exception>
#include <string>

// The failure family every layer raises. The message is kept as text for the error display;
// what() gives the same text for code that only knows std::exception.
class Exception : public std::exception {
public:
    explicit Exception(QString message);
    const QString& Message() const { return FMessage; }
    const char* what() const noexcept override { return FWhat.c_str(); }

private:
    QString FMessage;
    std::string FWhat;
};

// The message of any failure: an Exception's own, another std::exception's what(), or a fixed
// text for anything else.
QString ExceptionMessage(std::exception_ptr failure);

// The silent abort: the error display shows nothing for it.
class EAbort : public Exception {
public:
    EAbort();
};

// A text that is not an integer.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A form description that cannot be found ("Resource %s not found").
class EResNotFound : public Exception {
public:
    using Exception::Exception;
};

// A form description that was found but cannot be read.
class EReadError : public Exception {
public:
    using Exception::Exception;
};
