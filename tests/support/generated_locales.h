#pragma once
// Test support: locales the system need not have installed, generated with
// localedef into a private folder, and an environment that names one.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

class GeneratedLocales {
  public:
    // Generates a locale such as "zh_TW.BIG5" from the locale source and the
    // charmap its name gives (Debian's locales package); false when it could
    // not, with localedef's words in error().
    bool generate(const QString &name);
    QString error() const { return error_; }
    QString path() const { return dir_.path(); }

  private:
    QTemporaryDir dir_;
    QString error_;
};

// Names the locale in this process's environment (LC_ALL, and LOCPATH for
// the generated ones) while it lives; what was there before comes back.
class LocaleEnvironment {
  public:
    LocaleEnvironment(const GeneratedLocales &locales, const QString &name);
    ~LocaleEnvironment();
    LocaleEnvironment(const LocaleEnvironment &) = delete;
    LocaleEnvironment &operator=(const LocaleEnvironment &) = delete;

  private:
    struct Saved {
        const char *name;
        bool set;
        QByteArray value;
    };
    Saved saved_[2];
};
