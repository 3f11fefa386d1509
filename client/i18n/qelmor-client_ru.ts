<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>HelperController</name>
    <message>
        <source>Administrator rights are needed to manage the tunnel and routes; the request was cancelled.</source>
        <translation>Для управления туннелем и маршрутами нужны права администратора; запрос отменён.</translation>
    </message>
    <message>
        <source>Not authorised to start the network helper. Ask an administrator to add you to the &quot;qelmor&quot; group.</source>
        <translation>Нет разрешения запускать сетевой помощник. Попросите администратора добавить вас в группу «qelmor».</translation>
    </message>
    <message>
        <source>The network helper crashed.</source>
        <translation>Сетевой помощник аварийно завершился.</translation>
    </message>
    <message>
        <source>The network part is already running for another user of this computer. Quit the client there first.</source>
        <translation>Сетевая часть уже запущена другим пользователем этого компьютера. Сначала закройте клиент там.</translation>
    </message>
    <message>
        <source>The network helper stopped (exit code %1).</source>
        <translation>Сетевой помощник остановился (код выхода %1).</translation>
    </message>
    <message>
        <source>Cannot start %1: %2</source>
        <translation>Не удалось запустить %1: %2</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>QELMOR Client</source>
        <translation>Клиент QELMOR</translation>
    </message>
    <message>
        <source>Menu</source>
        <translation>Меню</translation>
    </message>
    <message>
        <source>Retry</source>
        <translation>Повторить</translation>
    </message>
    <message>
        <source>Connection</source>
        <translation>Подключение</translation>
    </message>
    <message>
        <source>Network</source>
        <translation>Сеть</translation>
    </message>
    <message>
        <source>Journal</source>
        <translation>Журнал</translation>
    </message>
    <message>
        <source>Reserve</source>
        <translation>Резерв</translation>
    </message>
    <message>
        <source>Updates</source>
        <translation>Обновления</translation>
    </message>
    <message>
        <source>You have the latest version (%1).</source>
        <translation>У вас последняя версия (%1).</translation>
    </message>
    <message>
        <source>Bind by code…</source>
        <translation>Привязать по коду…</translation>
    </message>
    <message>
        <source>Unbind…</source>
        <translation>Отвязать…</translation>
    </message>
    <message>
        <source>Import configuration…</source>
        <translation>Импорт конфигурации…</translation>
    </message>
    <message>
        <source>Save support archive…</source>
        <translation>Сохранить архив для поддержки…</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Проверить обновления</translation>
    </message>
    <message>
        <source>Autostart</source>
        <translation>Автозапуск</translation>
    </message>
    <message>
        <source>Autoconnect</source>
        <translation>Автоподключение</translation>
    </message>
    <message>
        <source>About</source>
        <translation>О программе</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Выход</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>Открыть</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Подключить</translation>
    </message>
    <message>
        <source>Cannot change the autostart entry.</source>
        <translation>Не удалось изменить запись автозапуска.</translation>
    </message>
    <message>
        <source>QELMOR Client %1</source>
        <translation>Клиент QELMOR %1</translation>
    </message>
    <message>
        <source>Engine: %1</source>
        <translation>Движок: %1</translation>
    </message>
    <message>
        <source>WireGuard configuration of this computer</source>
        <translation>Конфигурация WireGuard этого компьютера</translation>
    </message>
    <message>
        <source>WireGuard configuration (*.conf);;All files (*)</source>
        <translation>Конфигурация WireGuard (*.conf);;Все файлы (*)</translation>
    </message>
    <message>
        <source>Import</source>
        <translation>Импорт</translation>
    </message>
    <message>
        <source>Cannot read %1</source>
        <translation>Не удалось прочитать %1</translation>
    </message>
    <message>
        <source>Unbind this computer</source>
        <translation>Отвязать этот компьютер</translation>
    </message>
    <message>
        <source>Remove the tunnel, the routes and the configuration of this computer?</source>
        <translation>Удалить туннель, маршруты и конфигурацию этого компьютера?</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Отключить</translation>
    </message>
    <message>
        <source>%1: VPN → radio</source>
        <translation>%1: VPN → радио</translation>
    </message>
    <message>
        <source>%1: radio → VPN</source>
        <translation>%1: радио → VPN</translation>
    </message>
    <message>
        <source>Path changed</source>
        <translation>Путь изменился</translation>
    </message>
    <message>
        <source>Save support archive</source>
        <translation>Сохранить архив для поддержки</translation>
    </message>
    <message>
        <source>Zip archive (*.zip)</source>
        <translation>Архив Zip (*.zip)</translation>
    </message>
    <message>
        <source>Support archive</source>
        <translation>Архив для поддержки</translation>
    </message>
    <message>
        <source>Cannot write %1</source>
        <translation>Не удалось записать %1</translation>
    </message>
    <message>
        <source>Update available</source>
        <translation>Доступно обновление</translation>
    </message>
    <message>
        <source>Version %1 is available.

%2

Download it now?</source>
        <translation>Доступна версия %1.

%2

Загрузить её сейчас?</translation>
    </message>
    <message>
        <source>Downloading the update…</source>
        <translation>Загрузка обновления…</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>Скрыть</translation>
    </message>
    <message>
        <source>Update downloaded</source>
        <translation>Обновление загружено</translation>
    </message>
    <message>
        <source>The installer is verified and saved:
%1

Install it now? The client will close and start again when the installation is finished.</source>
        <translation>Установщик проверен и сохранён:
%1

Установить сейчас? Клиент закроется и запустится снова после установки.</translation>
    </message>
    <message>
        <source>Cannot start the installer:
%1</source>
        <translation>Не удалось запустить установщик:
%1</translation>
    </message>
    <message>
        <source>The package is verified and saved:
%1

Install it and restart the client:
sudo apt install %2</source>
        <translation>Пакет проверен и сохранён:
%1

Установите его и перезапустите клиент:
sudo apt install %2</translation>
    </message>
    <message>
        <source>Open folder</source>
        <translation>Открыть папку</translation>
    </message>
</context>
<context>
    <name>client</name>
    <message>
        <source>No answer from the server</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>fmt</name>
    <message>
        <source>This code was created for a router (role %1, number %2), not for a computer. Remove router %2 in the dashboard and create a code for a computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No such code. Check the code in the cabinet.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This code has already been used. Create a new one.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The code has expired. Create a new one.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The installation is not ready yet. Try again later.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This is a router configuration (router.conf), not a configuration for a computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The server issued a router configuration for this code. Create a code for a computer in the dashboard.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Address %1 is not a computer address (10.0.0.200–254).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Too many requests to the server. Wait a minute and try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This computer has no machine id: binding by code is impossible, import a configuration file instead.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 B</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 KiB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 MiB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 GiB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 B/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 KiB/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 MiB/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 GiB/s</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
