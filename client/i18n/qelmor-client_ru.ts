<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>NetworkMapView</name>
    <message>
        <source>%1 ms</source>
        <translation>%1 мс</translation>
    </message>
    <message>
        <source>RESET VIEW</source>
        <translation>СБРОСИТЬ ВИД</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Отключено</translation>
    </message>
    <message>
        <source>you</source>
        <translation>вы</translation>
    </message>
    <message>
        <source>handshake %1 ago</source>
        <translation>рукопожатие %1 назад</translation>
    </message>
    <message>
        <source>no handshake</source>
        <translation>нет рукопожатия</translation>
    </message>
    <message>
        <source>LTE+radio</source>
        <translation>LTE+радио</translation>
    </message>
    <message>
        <source>LTE only</source>
        <translation>только LTE</translation>
    </message>
    <message>
        <source>radio</source>
        <translation>радио</translation>
    </message>
    <message>
        <source>unconfirmed</source>
        <translation>не подтверждено</translation>
    </message>
    <message>
        <source>lost</source>
        <translation>потеряно</translation>
    </message>
    <message>
        <source>client</source>
        <translation>клиент</translation>
    </message>
    <message>
        <source>radio path</source>
        <translation>радиопуть</translation>
    </message>
    <message>
        <source>VPN path</source>
        <translation>путь VPN</translation>
    </message>
    <message>
        <source>radio only</source>
        <translation>только радио</translation>
    </message>
    <message>
        <source>offline</source>
        <translation>не в сети</translation>
    </message>
    <message>
        <source>direct via router %1</source>
        <translation>напрямую через маршрутизатор %1</translation>
    </message>
    <message>
        <source>no radio links</source>
        <translation>нет радиосвязей</translation>
    </message>
    <message>
        <source>online</source>
        <translation>в сети</translation>
    </message>
    <message>
        <source>Address</source>
        <translation>Адрес</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Сервер</translation>
    </message>
    <message>
        <source>Radio mesh</source>
        <translation>Радиосеть</translation>
    </message>
    <message>
        <source>up</source>
        <translation>работает</translation>
    </message>
    <message>
        <source>down</source>
        <translation>не работает</translation>
    </message>
    <message>
        <source>Handshake</source>
        <translation>Рукопожатие</translation>
    </message>
    <message>
        <source>Delay</source>
        <translation>Задержка</translation>
    </message>
    <message>
        <source>Traffic</source>
        <translation>Трафик</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Состояние</translation>
    </message>
    <message>
        <source>Radio</source>
        <translation>Радио</translation>
    </message>
    <message>
        <source>Path</source>
        <translation>Путь</translation>
    </message>
    <message>
        <source>radio via %1 · %2</source>
        <translation>радио через %1 · %2</translation>
    </message>
    <message>
        <source>VPN · %1</source>
        <translation>VPN · %1</translation>
    </message>
    <message>
        <source>router %1 · %2</source>
        <translation>маршрутизатор %1 · %2</translation>
    </message>
    <message>
        <source>disconnected</source>
        <translation>отключено</translation>
    </message>
    <message>
        <source>standby</source>
        <translation>ожидание</translation>
    </message>
    <message>
        <source>radio mesh up</source>
        <translation>радиосеть работает</translation>
    </message>
    <message>
        <source>radio mesh down</source>
        <translation>радиосеть не работает</translation>
    </message>
    <message>
        <source>delay %1 ms</source>
        <translation>задержка %1 мс</translation>
    </message>
    <message>
        <source>no answer</source>
        <translation>нет ответа</translation>
    </message>
    <message>
        <source>heard on the radio, rxcost %1</source>
        <translation>слышен по радио, rxcost %1</translation>
    </message>
    <message>
        <source>path: radio via %1, metric %2</source>
        <translation>путь: радио через %1, метрика %2</translation>
    </message>
    <message>
        <source>path: VPN, metric %1</source>
        <translation>путь: VPN, метрика %1</translation>
    </message>
    <message>
        <source>radio %1</source>
        <translation>радио %1</translation>
    </message>
    <message>
        <source>gateway %1</source>
        <translation>шлюз %1</translation>
    </message>
    <message>
        <source>tunnel on standby</source>
        <translation>туннель в ожидании</translation>
    </message>
    <message>
        <source>VPN up</source>
        <translation>VPN работает</translation>
    </message>
    <message>
        <source>VPN down</source>
        <translation>VPN не работает</translation>
    </message>
    <message>
        <source>rxcost %1</source>
        <translation>rxcost %1</translation>
    </message>
    <message>
        <source>rtt %1 ms</source>
        <translation>rtt %1 мс</translation>
    </message>
    <message>
        <source>Hello %1 ago</source>
        <translation>Hello %1 назад</translation>
    </message>
    <message>
        <source>radio path to %1</source>
        <translation>радиопуть к %1</translation>
    </message>
    <message>
        <source>metric %1</source>
        <translation>метрика %1</translation>
    </message>
    <message>
        <source>VPN path to %1</source>
        <translation>путь VPN к %1</translation>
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
