#pragma once

#include <QProgressDialog>

// The update download's progress. Hide only hides it: the download goes on, and the dialog
// stays hidden until the download ends (QProgressDialog on its own shows itself again at the
// next value after a cancel).
class DownloadDialog : public QProgressDialog {
    Q_OBJECT
public:
    explicit DownloadDialog(QWidget* parent = nullptr);

    void setProgress(qint64 done, qint64 total);

private:
    bool userHid = false;
};
