<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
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
<context>
    <name>Updater</name>
    <message>
        <source>No client version is published on the update server (%1).</source>
        <translation>На сервере обновлений не опубликована версия клиента (%1).</translation>
    </message>
    <message>
        <source>Update server: %1</source>
        <translation>Сервер обновлений: %1</translation>
    </message>
    <message>
        <source>The update manifest is not signed by QELMOR (%1). Nothing was downloaded.</source>
        <translation>Манифест обновления не подписан QELMOR (%1). Ничего не загружено.</translation>
    </message>
    <message>
        <source>The update manifest has no version</source>
        <translation>В манифесте обновления нет версии</translation>
    </message>
    <message>
        <source>Version %1 exists, but there is no package for this system (%2)</source>
        <translation>Версия %1 вышла, но пакета для этой системы нет (%2)</translation>
    </message>
    <message>
        <source>Download failed: %1</source>
        <translation>Не удалось загрузить: %1</translation>
    </message>
    <message>
        <source>The downloaded package does not match its checksum; it was discarded.</source>
        <translation>Загруженный пакет не совпадает со своей контрольной суммой и удалён.</translation>
    </message>
    <message>
        <source>Cannot save %1</source>
        <translation>Не удалось сохранить %1</translation>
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
</context>
</TS>
