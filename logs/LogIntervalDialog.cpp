/*
 * Modal dialog for choosing a log time range or the real-time view instead. setupForm builds the
 * widgets into ui_. The constructor then proposes the last hour and wires the two date editors so
 * that each stays on its own side of the other, while the check box disables the range fields. On
 * OK the range is put in order when real time is off, announced through IntervalConfirmed, and
 * read back by GetInterval once exec returns.
 */
#include "LogIntervalDialog.h"

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {
// Both the default range and the push applied when one end crosses the other are one hour.
constexpr int kHourSeconds = 3600;
const QString kDisplayFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
} // namespace

LogIntervalDialog::LogIntervalDialog(QWidget *parent) : QDialog(parent), ui_(new LogIntervalDialogForm)
{
    // Must run first, because every later line dereferences widgets that setupForm creates.
    setupForm();
    // Runs before the date slots are connected, so the initial values go in without either
    // ordering slot reacting.
    SetLastHour();
    connect(ui_->button_box_, &QDialogButtonBox::accepted, this, &LogIntervalDialog::HandleAccepted);
    connect(ui_->button_box_, &QDialogButtonBox::rejected, this, &LogIntervalDialog::HandleRejected);
    connect(ui_->start_date_edit_, &QDateTimeEdit::dateTimeChanged, this, &LogIntervalDialog::StartDateChanged);
    connect(ui_->end_date_edit_, &QDateTimeEdit::dateTimeChanged, this, &LogIntervalDialog::EndDateChanged);
    connect(ui_->real_time_check_box_, &QCheckBox::toggled, this, &LogIntervalDialog::RealTimeToggled);
    // The check box was set unchecked before this connection, so toggled never fired; calling the
    // slot directly applies the starting enabled state.
    RealTimeToggled(ui_->real_time_check_box_->isChecked());
}

LogIntervalDialog::~LogIntervalDialog()
{
    // Only the form struct is freed here; the widgets have the dialog as parent and are deleted
    // with it.
    delete ui_;
}

void LogIntervalDialog::setupForm()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("LogIntervalDialog"));
    setWindowTitle(tr("Consult logs during interval"));
    setWindowModality(Qt::WindowModal);
    setModal(true);
    resize(285, 150);
    // Together with resize, this caps the dialog at its starting size.
    setMaximumSize(285, 150);

    ui_->verticalLayout = new QVBoxLayout(this);
    ui_->verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    // Created without a parent; addLayout below makes it a child of verticalLayout.
    ui_->formLayout = new QFormLayout;
    ui_->formLayout->setObjectName(QStringLiteral("formLayout"));

    auto makeEditor = [this](const char *name) {
        auto *editor = new QDateTimeEdit(this);
        editor->setObjectName(QString::fromLatin1(name));
        editor->setDisplayFormat(kDisplayFormat);
        editor->setCalendarPopup(true);
        return editor;
    };
    ui_->start_label_ = new QLabel(tr("Start date"), this);
    ui_->start_label_->setObjectName(QStringLiteral("start_label_"));
    ui_->start_date_edit_ = makeEditor("start_date_edit_");
    ui_->end_label_ = new QLabel(tr("End date"), this);
    ui_->end_label_->setObjectName(QStringLiteral("end_label_"));
    ui_->end_date_edit_ = makeEditor("end_date_edit_");
    ui_->real_time_check_box_ = new QCheckBox(tr("Keep watching logs in real time"), this);
    ui_->real_time_check_box_->setObjectName(QStringLiteral("real_time_check_box_"));
    ui_->real_time_check_box_->setChecked(false);

    ui_->formLayout->setWidget(0, QFormLayout::LabelRole, ui_->start_label_);
    ui_->formLayout->setWidget(0, QFormLayout::FieldRole, ui_->start_date_edit_);
    ui_->formLayout->setWidget(1, QFormLayout::LabelRole, ui_->end_label_);
    ui_->formLayout->setWidget(1, QFormLayout::FieldRole, ui_->end_date_edit_);
    ui_->formLayout->setWidget(2, QFormLayout::SpanningRole, ui_->real_time_check_box_);
    ui_->verticalLayout->addLayout(ui_->formLayout);

    ui_->button_box_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ui_->button_box_->setObjectName(QStringLiteral("button_box_"));
    ui_->verticalLayout->addWidget(ui_->button_box_);
}

void LogIntervalDialog::SetLastHour()
{
    const QDateTime now = QDateTime::currentDateTime();
    ui_->end_date_edit_->setDateTime(now);
    ui_->start_date_edit_->setDateTime(now.addSecs(-kHourSeconds));
}

void LogIntervalDialog::StartDateChanged(const QDateTime &value)
{
    // Example: with end at 10:00, moving start to 11:00 puts end at 12:00. That change re-enters
    // EndDateChanged, which finds 12:00 not earlier than 11:00 and stops.
    if (value > ui_->end_date_edit_->dateTime())
        ui_->end_date_edit_->setDateTime(value.addSecs(kHourSeconds));
}

void LogIntervalDialog::EndDateChanged(const QDateTime &value)
{
    // Mirror of StartDateChanged: moving end below start pulls start to one hour before the new
    // end.
    if (value < ui_->start_date_edit_->dateTime())
        ui_->start_date_edit_->setDateTime(value.addSecs(-kHourSeconds));
}

void LogIntervalDialog::RealTimeToggled(bool checked)
{
    // Labels and editors are disabled in real-time mode, where the range is not used.
    for (QWidget *widget : {static_cast<QWidget *>(ui_->start_label_), static_cast<QWidget *>(ui_->end_label_),
                            static_cast<QWidget *>(ui_->start_date_edit_), static_cast<QWidget *>(ui_->end_date_edit_)})
        widget->setEnabled(!checked);
}

void LogIntervalDialog::OrderStartEnd()
{
    const QDateTime start = ui_->start_date_edit_->dateTime();
    const QDateTime end = ui_->end_date_edit_->dateTime();
    // Already in order, including equal values, so nothing changes.
    if (start <= end)
        return;
    // Both values are set with the ordering slots quiet, so neither corrects the other.
    const QSignalBlocker block_start(ui_->start_date_edit_);
    const QSignalBlocker block_end(ui_->end_date_edit_);
    ui_->start_date_edit_->setDateTime(end);
    ui_->end_date_edit_->setDateTime(start);
}

void LogIntervalDialog::HandleAccepted()
{
    // In real-time mode the range is not reordered and is passed on as it stands.
    if (!ui_->real_time_check_box_->isChecked())
        OrderStartEnd();
    // Emitted before accept, so listeners get the values while the dialog is still open.
    Q_EMIT IntervalConfirmed(ui_->start_date_edit_->dateTime(), ui_->end_date_edit_->dateTime());
    accept();
}

void LogIntervalDialog::HandleRejected()
{
    reject();
}

bool LogIntervalDialog::GetInterval(QDateTime &start, QDateTime &end, bool &real_time)
{
    // Cancel, closing the window or any other rejection leaves the outputs unchanged.
    if (exec() != QDialog::Accepted)
        return false;
    // Values are read after exec returns, so they include the reordering done in HandleAccepted.
    real_time = ui_->real_time_check_box_->isChecked();
    start = ui_->start_date_edit_->dateTime();
    end = ui_->end_date_edit_->dateTime();
    return true;
}
