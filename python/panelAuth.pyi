"""The Vardo panel's commerce client (C++ extension).

Import binds the host modules ``public`` and ``pluginAuth.Plugin`` (required)
and ``VardoPanel.session`` / ``VardoPanel.cache`` (optional). The cloud API
root is ``$VARDO_CLOUD`` when set, else :data:`CLOUD_API_ROOT`, read at every
call. Values cross as JSON values; results are JSON values too.
"""

from collections.abc import Mapping
from types import ModuleType
from typing import Any, Final, TypeAlias, final

# A JSON value as the module gives and takes it: dict (insertion order),
# list, str, int (any size in results), float, bool, None.
Json: TypeAlias = Any

# The request parameters: a mapping (dict, web.py's Storage, any Mapping)
# read as text by key, with instance attributes winning; any other object by
# its instance attributes; None for no parameters.
Request: TypeAlias = Mapping[str, Any] | object | None

# {"status": bool, "msg": str}: the cloud's or the module's fixed answers.
StatusResult: TypeAlias = dict[str, Any]

public: ModuleType
Plugin: type
session: Any
cache: Any
CLOUD_API_ROOT: str

class ModuleError(Exception):
    """The module's own failures that are not TypeError, ValueError,
    KeyError, AttributeError or the host's public.PanelError."""

@final
class panelAuth:
    """The store, order, coupon, suite and unbinding operations."""

    _panelAuth__product_list_path: Final[str]
    _panelAuth__product_bay_path: Final[str]
    _panelAuth__product_id: Final[str]

    def __init__(self) -> None: ...

    # Account record and installation identifier.
    def create_serverid(self, get: object) -> dict[str, Json]:
        """The account record, with ``serverid`` set (a new identifier is
        made first when there is none); ``get`` is never read."""
    def get_serverid(self, force: bool = False) -> str:
        """The installation identifier (64 word characters); ``force`` makes
        a new one."""

    # Transports: ``params`` is extended in place with uid, serverid,
    # access_key (when logged in) and os; every failure answers None.
    def send_cloud(self, module: str, params: dict[str, Json]) -> Json:
        """Posts to the plugin root; the decoded answer, or None."""
    def send_cloud_pro(self, module: str, params: dict[str, Json]) -> Json:
        """Posts to the invite root; the decoded answer, or None."""
    def send_cloud_v2(self, module: str, params: dict[str, Json]) -> Json:
        """Posts to the cloud API root; the decoded answer, or None."""
    def send_cloud_wpanel(self, module: str, params: dict[str, Json]) -> Json:
        """Posts to the wpanel root; the decoded answer, or None."""
    def send_cloud_suite(self, module: str, params: dict[str, Json]) -> Json:
        """Posts to the suite root; the decoded answer, or None."""

    # Plugin catalogue.
    def get_plugin_list(self, get: Request) -> Json:
        """The account's purchased plugins (cached for the session)."""
    def get_plugin_info(self, pluginName: str) -> dict[str, Json] | None:
        """One plugin's catalogue record, by name; None when unknown."""
    def get_plugin_price(self, get: Request) -> Json:
        """Price and discounts of a plugin (``pid`` or ``pluginName``)."""
    def get_plugin_remarks(self, get: Request) -> Json:
        """The plugin remarks."""
    def get_product_discount_by(self, get: Request) -> Json:
        """The edition discount list."""
    def get_business_plugin(self, get: Request) -> Json:
        """The store catalogue (cached for the session)."""
    def get_ad_list(self) -> None:
        """Always None."""
    def get_voucher_plugin(self, get: Request) -> Json:
        """Vouchers that can renew a plugin (``pid``)."""
    def create_order_voucher_plugin(self, get: Request) -> Json:
        """Renews a plugin with a voucher (``pid``, ``code``); the purchased
        list is refreshed when done."""
    def get_re_order_status_plugin(self, get: Request) -> Json:
        """Renewal status of a plugin (``pid``)."""

    # Orders and payment.
    def create_order(self, get: Request) -> Json:
        """Creates an edition order (``cycle``)."""
    def create_order_voucher(self, get: Request) -> Json:
        """Creates an edition order paid with a voucher (``code``)."""
    def create_plugin_other_order(self, get: Request) -> Json:
        """Creates a plugin order at the home site (``pid``, ``cycle``,
        ``type``)."""
    def get_buy_code(self, get: Request) -> Json:
        """Creates a plugin order (``pid``, ``cycle``): ``data`` is the
        payment URL (the QR code), ``oid`` the order's id."""
    def check_pay_status(self, get: Request) -> Json:
        """Whether payment ``id`` has been made: ``status`` is True once paid."""
    def get_wx_order_status(self, get: Request) -> Json:
        """Whether payment ``wxoid`` has been made."""
    def flush_pay_status(self, get: Request) -> Json:
        """Refreshes the purchased-plugin list."""
    def get_order_status(self, get: Request) -> Json:
        """Status of the edition order."""
    def get_re_order_status(self, get: Request) -> Json:
        """Status of the edition renewal."""
    def get_order_stat(self, get: Request) -> Json:
        """Whether a home-site order is paid (``oid``, ``type``)."""
    def get_voucher(self, get: Request) -> Json:
        """The edition's vouchers."""

    # Coupons and account.
    def get_coupon_list(self, get: Request) -> list[Json] | Json:
        """The coupon offers; [] while they are hidden, without asking the
        cloud."""
    def ignore_coupon_time(self, get: Request) -> StatusResult:
        """Hides coupon offers until ``limit_time`` (a Unix time; -100: for
        good)."""
    def get_ignore_time(self, get: Request) -> int:
        """1 while coupon offers are hidden, else 0."""
    def get_apply_copon(self, get: Request) -> Json:
        """The answer of the cloud's apply_coupon; ModuleError without one."""
    def get_credits(self, get: Request) -> Json:
        """The account's credits."""
    def get_last_paid_time(self, get: Request) -> Json:
        """Last paid time of a product (``pid``)."""
    def get_coupons(self, get: Request) -> Json:
        """The account's coupons."""
    def set_user_rec(self, get: Request) -> Json:
        """Sends the account's set_user_rec."""
    def set_user_adviser(self, get: Request) -> Json:
        """Sends the account's set_user_adviser (``status``)."""

    # Suites.
    def get_suite_list(self, get: Request) -> Json:
        """The suite catalogue, or one suite (``suite_id``)."""
    def create_suite_order(self, get: Request) -> Json:
        """Creates a suite order (``suite_id``, ``cycle``, ``order_id``)."""
    def get_suite_pay_result(self, get: Request) -> Json:
        """Payment result of a suite order (``order_id``)."""

    # Edition authorization.
    def unbind_authorization(self, get: Request) -> Json:
        """Releases the edition's authorization from this server."""
    def rest_unbind_count(self, get: Request) -> Json:
        """Unbindings left for the current order."""
    def get_pay_unbind_count(self, get: Request) -> Json:
        """Creates an order for more unbindings (``pid``)."""
