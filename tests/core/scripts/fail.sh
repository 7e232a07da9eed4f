echo 99
exit 3
