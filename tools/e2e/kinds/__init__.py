"""kinds -- one class per kind of server the end-to-end rows run, by name.

A row of servers.ROWS names its kind; the Server asks the kind's class how to write the
root, which command, environment and signals to use, and where its files are.
"""

from .apache import Apache
from .lighttpd import Lighttpd
from .module_host import ModuleHost
from .nginx import Nginx
from .stock_apache import StockApache
from .stock_lighttpd import StockLighttpd
from .stock_nginx import StockNginx

KINDS = {kind.name: kind for kind in (Apache, Nginx, Lighttpd, ModuleHost, StockApache,
                                      StockNginx, StockLighttpd)}
