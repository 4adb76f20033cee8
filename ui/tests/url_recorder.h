#pragma once
// Records the URLs QDesktopServices is asked to open, instead of starting a viewer or a file
// manager: QDesktopServices::setUrlHandler("file", &recorder, "open").

#include <QList>
#include <QObject>
#include <QUrl>

class UrlRecorder : public QObject {
    Q_OBJECT

  public:
    QList<QUrl> urls;

  public slots:
    void open(const QUrl& url) { urls << url; }
};
