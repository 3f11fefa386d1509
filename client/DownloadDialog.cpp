#include "DownloadDialog.h"

DownloadDialog::DownloadDialog(QWidget* parent)
    : QProgressDialog(tr("Downloading the update…"), tr("Hide"), 0, 100, parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumDuration(0);
    // cancel() would reset the dialog, after which the next value shows it again.
    disconnect(this, &QProgressDialog::canceled, this, &QProgressDialog::cancel);
    connect(this, &QProgressDialog::canceled, this, [this] {
        userHid = true;
        hide();
    });
}

void DownloadDialog::setProgress(qint64 done, qint64 total) {
    // A hidden dialog takes no value: setValue may show it.
    if (userHid || total <= 0)
        return;
    setValue(int(qBound<qint64>(0, done, total) * 100 / total));
}
