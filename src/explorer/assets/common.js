// Common client code of every page: background animation, mining reminder, publish dialog and
// profile pop-up. IS_LOGGED_IN and CURRENT_PSEUDO are declared just above by the layout.
